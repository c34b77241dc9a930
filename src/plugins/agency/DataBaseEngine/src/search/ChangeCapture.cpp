#include "ChangeCapture.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace KivEngine {
namespace ChangeCapture {

namespace {

struct Log {
    std::mutex mutex;
    std::condition_variable wake;
    Changes changes;  // guarded by mutex
    std::atomic<quint64> clears{0};
};

Log& log() {
    static Log* log = new Log;  // used by connections until the process ends
    return *log;
}

void onUpdate(void*, int, const char* database, const char* table, sqlite3_int64 rowid) {
    if (std::strcmp(table, "ChatMsg") == 0 && std::strcmp(database, "main") == 0) report(rowid);
}

}  // namespace

void watch(sqlite3* handle) {
    if (handle) sqlite3_update_hook(handle, onUpdate, nullptr);
}

void report(qint64 localID) {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.changes.localIDs.push_back(localID);
    if (l.changes.localIDs.size() == 1) l.wake.notify_all();
}

void cleared() {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    // What was reported before the clear no longer exists.
    l.changes.localIDs.clear();
    l.changes.cleared = true;
    l.clears.fetch_add(1);
    l.wake.notify_all();
}

quint64 clearCount() {
    return log().clears.load();
}

Changes take(size_t max) {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    Changes taken;
    if (max == 0 || l.changes.localIDs.size() <= max) {
        std::swap(taken, l.changes);
        return taken;
    }
    taken.cleared = l.changes.cleared;
    l.changes.cleared = false;
    const auto end = l.changes.localIDs.begin() + static_cast<std::ptrdiff_t>(max);
    taken.localIDs.assign(l.changes.localIDs.begin(), end);
    l.changes.localIDs.erase(l.changes.localIDs.begin(), end);
    return taken;
}

bool clearPending() {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.changes.cleared;
}

Ranges ranges(qint64 gap) {
    Ranges out;
    {
        Log& l = log();
        std::lock_guard<std::mutex> lock(l.mutex);
        out.cleared = l.changes.cleared;
        // In order of report first: a batch reports consecutive ids, so this is one pass for it.
        for (qint64 id : l.changes.localIDs) {
            if (!out.ranges.empty() && id >= out.ranges.back().first &&
                id <= out.ranges.back().second + gap) {
                out.ranges.back().second = std::max(out.ranges.back().second, id);
            } else {
                out.ranges.emplace_back(id, id);
            }
        }
    }
    std::sort(out.ranges.begin(), out.ranges.end());
    std::vector<std::pair<qint64, qint64>> joined;
    for (const auto& r : out.ranges) {
        if (!joined.empty() && r.first <= joined.back().second + gap) {
            joined.back().second = std::max(joined.back().second, r.second);
        } else {
            joined.push_back(r);
        }
    }
    out.ranges.swap(joined);
    return out;
}

void giveBack(const Changes& changes) {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.changes.cleared) return;  // a clear came since: what was taken is gone anyway
    l.changes.cleared = changes.cleared;
    l.changes.localIDs.insert(l.changes.localIDs.begin(), changes.localIDs.begin(), changes.localIDs.end());
    l.wake.notify_all();
}

void drop() {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.changes = Changes();
}

size_t pending() {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.changes.localIDs.size() + (l.changes.cleared ? 1 : 0);
}

void wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    Log& l = log();
    std::unique_lock<std::mutex> lock(l.mutex);
    l.wake.wait_for(lock, timeout, [&] { return stop() || !l.changes.empty(); });
}

void wakeAll() {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.wake.notify_all();
}

}  // namespace ChangeCapture
}  // namespace KivEngine
