#include "ChangeCapture.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace KivEngine {
namespace ChangeCapture {

namespace {

struct Log {
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex: the reports of writes that have ended (committed, or ended otherwise and
    // then taken under the engine mutex), and those of each connection's write not known to have
    // ended yet, by connection.
    Changes changes;
    std::map<sqlite3*, std::vector<qint64>> writing;
    size_t writingCount = 0;  // the reports in writing
    std::atomic<quint64> clears{0};

    // Under mutex.
    size_t size() const { return changes.localIDs.size() + writingCount; }
    void wakeIfFirst() {
        if (size() == 1) wake.notify_all();
    }
    // Every report of the writes in progress joins the ended ones.
    void endAllWrites() {
        for (auto& entry : writing)
            changes.localIDs.insert(changes.localIDs.end(), entry.second.begin(), entry.second.end());
        writing.clear();
        writingCount = 0;
    }
};

Log& log() {
    static Log* log = new Log;  // used by connections until the process ends
    return *log;
}

void onUpdate(void* handle, int, const char* database, const char* table, sqlite3_int64 rowid) {
    if (std::strcmp(table, "ChatMsg") != 0 || std::strcmp(database, "main") != 0) return;
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.writing[static_cast<sqlite3*>(handle)].push_back(rowid);
    ++l.writingCount;
    l.wakeIfFirst();
}

}  // namespace

void watch(sqlite3* handle) {
    if (handle) sqlite3_update_hook(handle, onUpdate, handle);
}

void committed(sqlite3* handle) {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    auto it = l.writing.find(handle);
    if (it == l.writing.end()) return;
    l.changes.localIDs.insert(l.changes.localIDs.end(), it->second.begin(), it->second.end());
    l.writingCount -= it->second.size();
    l.writing.erase(it);
}

void report(qint64 localID) {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.changes.localIDs.push_back(localID);
    l.wakeIfFirst();
}

void cleared() {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    // What was reported before the clear no longer exists.
    l.changes.localIDs.clear();
    l.writing.clear();
    l.writingCount = 0;
    l.changes.cleared = true;
    l.clears.fetch_add(1);
    l.wake.notify_all();
}

quint64 clearCount() {
    return log().clears.load();
}

namespace {

// The clear and the first max reports of ended writes (all of them when max is 0). Under the mutex.
Changes takeEnded(Log& l, size_t max) {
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

}  // namespace

Changes take(size_t max) {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Under the engine mutex no engine write is in progress: what a write reported has ended with
    // it, committed or not.
    l.endAllWrites();
    return takeEnded(l, max);
}

Changes takeCommitted(size_t max) {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.changes.cleared) return Changes();
    return takeEnded(l, max);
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
        const auto add = [&](qint64 id) {
            if (!out.ranges.empty() && id >= out.ranges.back().first &&
                id <= out.ranges.back().second + gap) {
                out.ranges.back().second = std::max(out.ranges.back().second, id);
            } else {
                out.ranges.emplace_back(id, id);
            }
        };
        for (qint64 id : l.changes.localIDs) add(id);
        for (const auto& entry : l.writing)
            for (qint64 id : entry.second) add(id);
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
    l.writing.clear();
    l.writingCount = 0;
}

size_t pending() {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.size() + (l.changes.cleared ? 1 : 0);
}

void wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    Log& l = log();
    std::unique_lock<std::mutex> lock(l.mutex);
    l.wake.wait_for(lock, timeout, [&] { return stop() || !l.changes.empty() || l.writingCount > 0; });
}

void wakeAll() {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.wake.notify_all();
}

}  // namespace ChangeCapture
}  // namespace KivEngine
