#include "WalCheckpointer.h"

#include <algorithm>
#include <chrono>

namespace KivEngine {

using Checkpoint = SQLite::Database::Checkpoint;

WalCheckpointer::WalCheckpointer(Opener open, std::mutex* writers)
    : m_open(std::move(open)), m_writers(writers) {}

WalCheckpointer::~WalCheckpointer() {
    stop();
}

void WalCheckpointer::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_queue.clear();
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable()) thread.join();
}

void WalCheckpointer::watch(SQLite::Database& connection) {
    std::shared_ptr<Log> log;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<Log>& known = m_logs[connection.fileName()];
        if (!known) {
            known = std::make_shared<Log>();
            known->path = connection.fileName();
            // A frame is a page and its 24-byte header.
            const int pageSize = std::max(connection.pageSize(), 512);
            known->boundFrames = static_cast<int>(kBoundBytes / (pageSize + 24));
        }
        log = known;
    }
    std::weak_ptr<WalCheckpointer> self = weak_from_this();
    connection.setWalCommitHook(
        [self, log](SQLite::Database& db, int frames) { committed(self, log, db, frames); });
}

void WalCheckpointer::committed(const std::weak_ptr<WalCheckpointer>& self, const std::shared_ptr<Log>& log,
                                SQLite::Database& connection, int frames) {
    if (frames < kAutoCheckpointFrames) return;
    // What SQLite's automatic checkpoint does, where it does it: a passive checkpoint in the
    // committing thread, which copies what no reader needs and never waits. Done here, it keeps a
    // writer's log starting over in place from its beginning (a log copied beside the writer is
    // seldom all copied at the moment the next write begins, and grows instead). Not while the
    // checkpoint thread has the log: a reader kept it past the bound, and the copying of what piled
    // up behind that reader is the thread's work, not the writer's.
    if (!log->handled.load()) connection.checkpoint(Checkpoint::Passive);
    if (frames <= log->boundFrames || log->handled.exchange(true)) return;
    if (const std::shared_ptr<WalCheckpointer> checkpointer = self.lock()) {
        checkpointer->wake(log);
    } else {
        log->handled.store(false);
    }
}

void WalCheckpointer::wake(const std::shared_ptr<Log>& log) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) {
            log->handled.store(false);
            return;
        }
        m_queue.push_back(log);
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_all();
}

void WalCheckpointer::run() {
    std::map<std::string, std::shared_ptr<SQLite::Database>> connections;  // this thread's own
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) break;
        const std::shared_ptr<Log> log = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        std::shared_ptr<SQLite::Database>& connection = connections[log->path];
        if (!connection) connection = m_open(log->path);
        if (connection) empty(*log, *connection);
        log->handled.store(false);
        lock.lock();
    }
    lock.unlock();
    connections.clear();
}

// Runs without m_mutex. First a passive checkpoint, which copies the frames no snapshot still being
// read needs and never waits. Past the bound, the log is emptied with a truncating checkpoint, which
// holds the write lock (and here the engine mutex) while it copies what is left and waits for
// readers: it is tried only where that is short, after a round that copied at most
// kTruncateTailFrames and left at most as many, when either nothing is left or the copying has
// moved on since the last round (the readers holding it back finish within a round); after a
// round that copied more, the next round follows at once. With the write lock held no frame is added and
// readers that start meanwhile read the database file, so only those already at work are waited for. A reader
// that keeps one old snapshot stops the copying, and then nobody waits on it: the rounds only watch until it
// is done, and the passive checkpoint of the round after copies what piled up.
void WalCheckpointer::empty(Log& log, SQLite::Database& connection) {
    int copiedBefore = -1;
    for (;;) {
        int logFrames = -1;
        int copied = -1;
        connection.checkpoint(Checkpoint::Passive, 0, &logFrames, &copied);
        if (logFrames < 0 || logFrames <= log.boundFrames) return;  // within the bound
        // This round's copying: little means the passive checkpoint was short, so little was
        // committed while it ran (none is known for the first round).
        const int progress = copiedBefore < 0 ? logFrames : copied - copiedBefore;
        const bool quickRound = progress <= kTruncateTailFrames;
        // What is left to copy is copied under the engine mutex: only a short tail is.
        const bool shortTail = logFrames - copied <= kTruncateTailFrames;
        if (shortTail && quickRound && (copied == logFrames || progress > 0)) {
            std::unique_lock<std::mutex> writers =
                m_writers ? std::unique_lock<std::mutex>(*m_writers) : std::unique_lock<std::mutex>();
            if (connection.checkpoint(Checkpoint::Truncate, log.truncateWaitMs)) {
                log.truncateWaitMs = kTruncateWaitMs;
                return;
            }
            // The readers took longer than the wait: the next try waits longer, up to a bound.
            log.truncateWaitMs = std::min(2 * log.truncateWaitMs, kMaxTruncateWaitMs);
        } else if (!quickRound) {
            // A long copy: what came meanwhile is copied at once, outside the mutex.
            copiedBefore = copied;
            continue;
        }
        copiedBefore = copied;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, std::chrono::milliseconds(kRetryMs), [this] { return m_stop; })) return;
    }
}

}  // namespace KivEngine
