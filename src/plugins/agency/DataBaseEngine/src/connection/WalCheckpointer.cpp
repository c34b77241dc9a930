#include "WalCheckpointer.h"

#include <sqlite3.h>

#include <QFileInfo>
#include <QString>
#include <algorithm>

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
        MutexLocker lock(m_mutex);
        m_stop = true;
        m_queue.clear();
        if (m_working) sqlite3_interrupt(m_working->handle());
        for (auto& entry : m_logs) entry.second->gateClosed.store(false);
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    m_gateOpened.notify_all();
    if (thread.joinable()) thread.join();
}

void WalCheckpointer::watch(SQLite::Database& connection) {
    std::shared_ptr<Log> log;
    {
        MutexLocker lock(m_mutex);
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
    // A read counts itself in flight before it looks at the gate, and not while it waits there: the
    // thread closes the gate before it reads the count, so a read it does not count has seen the gate
    // closed.
    connection.setReadGate(
        [self, log] {
            log->readsInFlight.fetch_add(1);
            if (!log->gateClosed.load()) return;
            log->readsInFlight.fetch_sub(1);
            if (const std::shared_ptr<WalCheckpointer> checkpointer = self.lock())
                checkpointer->waitAtGate(*log);
            log->readsInFlight.fetch_add(1);
        },
        [log] { log->readsInFlight.fetch_sub(1); });
}

void WalCheckpointer::committed(const std::weak_ptr<WalCheckpointer>& self, const std::shared_ptr<Log>& log,
                                SQLite::Database& connection, int frames) {
    if (frames < kAutoCheckpointFrames) return;
    // The checkpoint thread has copied the log up to a short tail and wants it started over: the
    // committing writer already holds the engine mutex (the thread would have to win it from the
    // writers that hand it on to each other), so it tries the restarting checkpoint itself. That
    // copies the tail and waits for nobody: it fails at once while a reader still uses the log.
    if (log->restartWanted.load()) {
        // Only a restart the thread still wants counts: one that ends after the thread has given up
        // on this round must not end the next round before it begins.
        if (restart(connection) && log->restartWanted.exchange(false)) log->restarted.store(true);
        return;
    }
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
        MutexLocker lock(m_mutex);
        if (m_stop) {
            log->handled.store(false);
            return;
        }
        log->restarted.store(false);  // a late restart of an earlier round is not this round's
        m_queue.push_back(log);
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_all();
}

void WalCheckpointer::run() {
    std::map<std::string, std::shared_ptr<SQLite::Database>> connections;  // this thread's own
    MutexLocker lock(m_mutex);
    for (;;) {
        while (!m_stop && m_queue.empty()) m_wake.wait(lock.forWait());
        if (m_stop) break;
        const std::shared_ptr<Log> log = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        std::shared_ptr<SQLite::Database>& connection = connections[log->path];
        if (!connection) connection = m_open(log->path);
        if (connection) {
            lock.lock();
            if (m_stop) {
                log->handled.store(false);
                break;
            }
            m_working = connection.get();
            lock.unlock();
            startOver(*log, *connection);
            lock.lock();
            m_working = nullptr;
            lock.unlock();
        }
        log->handled.store(false);
        lock.lock();
    }
    lock.unlock();
    connections.clear();
}

void WalCheckpointer::waitAtGate(Log& log) {
    MutexLocker lock(m_mutex);
    if (!log.gateClosed.load()) return;
    const Clock::time_point until = log.gateClosedAt + std::chrono::milliseconds(log.gateMs);
    while (!m_stop && log.gateClosed.load())
        if (m_gateOpened.wait_until(lock.forWait(), until) == std::cv_status::timeout) break;
}

void WalCheckpointer::closeGate(Log& log) {
    MutexLocker lock(m_mutex);
    log.gateClosedAt = Clock::now();
    log.gateClosed.store(true);
}

void WalCheckpointer::openGate(Log& log) {
    {
        MutexLocker lock(m_mutex);
        log.gateClosed.store(false);
    }
    m_gateOpened.notify_all();
}

bool WalCheckpointer::pause(int ms) {
    MutexLocker lock(m_mutex);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop)
        if (m_wake.wait_until(lock.forWait(), until) == std::cv_status::timeout) return m_stop;
    return true;
}

bool WalCheckpointer::restart(SQLite::Database& connection) {
    // The file keeps its size and is written over from its beginning; the next write cuts a file past
    // journal_size_limit back to it. Cutting a large file costs about as much as copying the tail and
    // syncing the store, so the two never fall to the same write.
    return connection.checkpoint(Checkpoint::Restart, 0);
}

bool WalCheckpointer::oversize(const Log& log) {
    return QFileInfo(QString::fromStdString(log.path + "-wal")).size() > kOversizeBytes;
}

// After the log has started over. A write cuts the file back to journal_size_limit at its commit; when
// none comes, the thread cuts a file the log had outgrown to nothing, with a truncating checkpoint
// that finds nothing to copy (so it does not sync the store) and waits for nobody.
void WalCheckpointer::cutOversizeLog(const Log& log, SQLite::Database& connection) {
    for (int tries = 0; tries < kCutTries && oversize(log); ++tries) {
        if (pause(kRetryMs)) return;
        if (!oversize(log)) return;  // a write has cut it
        if (m_writers && !m_writers->try_lock()) continue;
        const bool done = connection.checkpoint(Checkpoint::Truncate, 0);
        if (m_writers) m_writers->unlock();
        if (done) return;
    }
}

// Runs without m_mutex. Each round first copies, outside any lock, what no snapshot still being read
// needs (a passive checkpoint, which never waits). When little is left (no reader holds up the
// copying; what uses the log are readers of the newest frames), the read gate closes, so that the
// engine's reads of the log finish and no new ones take their place, and the log is marked for a
// restart: every writer's commit hook, and this thread whenever no writer holds the engine mutex,
// runs the restarting checkpoint, which copies the tail and waits for nobody. It succeeds at the
// first try at which no reader uses the log, and the next write starts the log over. When it fails
// although none of the engine's reads is in flight, what holds the log is not the engine's (another
// program's reader, a connection of its own): the gate opens at once and stays open until the
// copying moves on (that reader is done) or a restart without the gate succeeds. When the gate's
// time is up while the engine's reads are still at work, the mark goes, the gate opens for a while,
// and the rounds of copying go on. The mutex is never held while readers are waited for. With the
// write lock held no frame is added and readers that start meanwhile read the database file, so the
// tail copied under the mutex is what was committed since the last passive checkpoint.
void WalCheckpointer::startOver(Log& log, SQLite::Database& connection) {
    Clock::time_point gateRestUntil = Clock::time_point::min();
    int copiedBefore = 0;
    bool outsideHolder = false;  // the log is held by a reader that is not the engine's
    int copiedWhenHeld = 0;
    // The restarting checkpoint under the writers' lock, when it is free; false when not tried.
    const auto tryRestart = [&](bool& done) {
        if (m_writers && !m_writers->try_lock()) return false;
        done = restart(connection);
        if (m_writers) m_writers->unlock();
        return true;
    };
    for (;;) {
        if (log.restarted.load()) break;  // a writer's hook has done it
        const Clock::time_point now = Clock::now();
        if (!log.restartWanted.load()) {
            int logFrames = -1;
            int copied = -1;
            connection.checkpoint(Checkpoint::Passive, 0, &logFrames, &copied);
            if (logFrames < 0 || logFrames <= log.boundFrames) break;  // within the bound
            if (outsideHolder) {
                if (copied != copiedWhenHeld) {
                    outsideHolder = false;  // the copying moved on: that reader is done
                } else {
                    bool done = false;
                    if (tryRestart(done) && done) break;
                    if (pause(kRetryMs)) break;
                    continue;
                }
            }
            // A long copy (a reader that held it up is done): what the writers committed meanwhile
            // is copied by another round at once, outside the mutex, so that the tail left for the
            // restart, which the next writer may run, stays short.
            const bool longRound = copied - copiedBefore > kTailFrames;
            copiedBefore = copied;
            if (longRound) {
                if (pause(0)) break;
                continue;
            }
            // Little left to copy: what uses the log are readers of its newest frames. A reader that
            // holds up the copying keeps its snapshot as long as it likes: neither the writers' tries
            // nor the gate would help until it is done.
            if (logFrames - copied <= kTailFrames && now >= gateRestUntil) {
                closeGate(log);
                log.restartWanted.store(true);
            }
        }
        if (log.restartWanted.load()) {
            // From here the writers' hooks try the restart at each commit (and copy what is new);
            // no passive checkpoint of this thread gets in their way. The count is read before the
            // try: a read that passes the gate later counts itself first.
            const int readsInFlight = log.readsInFlight.load();
            bool done = false;
            if (tryRestart(done)) {
                if (done) break;
                if (readsInFlight == 0) {
                    // None of the engine's reads holds the log and it still cannot start over: the
                    // gate would hold the engine's reads back for nothing.
                    log.restartWanted.store(false);
                    openGate(log);
                    outsideHolder = true;
                    copiedWhenHeld = copiedBefore;
                    {
                        MutexLocker lock(m_mutex);
                        log.gateMs = kReadGateMs;
                    }
                    if (pause(kRetryMs)) break;
                    continue;
                }
            }
            bool timeUp = false;
            {
                MutexLocker lock(m_mutex);
                timeUp = now - log.gateClosedAt >= std::chrono::milliseconds(log.gateMs);
                // The engine's own reads took longer (a slow or loaded machine): reads go ahead for a
                // while, the copying goes on, and the gate stays closed longer next time, up to a bound.
                if (timeUp) log.gateMs = std::min(2 * log.gateMs, kMaxReadGateMs);
            }
            if (timeUp) {
                log.restartWanted.store(false);
                openGate(log);
                gateRestUntil = now + std::chrono::milliseconds(kGateRestMs);
            }
        }
        if (pause(log.restartWanted.load() ? kDrainPollMs : kRetryMs)) break;
    }
    log.restartWanted.store(false);
    const bool restarted = log.restarted.exchange(false);
    {
        MutexLocker lock(m_mutex);
        if (restarted || !log.gateClosed.load()) log.gateMs = kReadGateMs;
    }
    if (log.gateClosed.load()) openGate(log);
    cutOversizeLog(log, connection);
}

}  // namespace KivEngine
