// WalCheckpointer: keeps the write-ahead log of each store bounded without holding up its writers.
//
// Every connection the engine's factory opens gets watch()ed: its wal hook (SQLite calls it after
// each commit, with the frames then in the log) replaces SQLite's automatic checkpoint, which is
// itself a wal hook, and does what it did: a passive checkpoint once the log holds
// kAutoCheckpointFrames. Passive checkpoints copy only frames that no reader needs any more, and
// the next write starts the log over from its beginning, inside the file it has, only when at that
// moment no reader uses the log; with readers on many threads there may be no such moment, and the
// log would grow for as long as they keep reading. Past kBoundBytes the hook therefore hands the log
// to the checkpoint thread, which has a connection of its own, and the writer goes on. Until the
// thread is done with it, writers leave the log alone (no passive checkpoint of their own), so none
// copies what piled up behind a reader.
//
// The thread copies the log outside any lock. Readers that began while frames were still to be
// copied hold the log, and so do the reads that keep beginning on other threads. Once only a short
// tail (kTailFrames) is left, the thread closes the log's read gate (reads of the engine wait there
// before they begin; a read inside a write never does, nor does a write), so that the engine's reads
// at work finish and no new ones take their place, and marks the log for a restart: each writer's
// commit hook and the thread, whenever it gets the engine mutex with try_lock, run a restarting
// checkpoint that copies what is new and waits for nobody. The first that finds no reader on the
// log succeeds, and the next write starts the log over inside its file (SQLite cuts a
// file past journal_size_limit, kBoundBytes, back to that size at that write's commit: a later write
// than the one that ran the restart, so no write pays for both the tail and the cut). When no write
// comes, the thread cuts a file past kOversizeBytes to nothing itself, so that one large write does
// not leave a log of its size behind. The gate counts the engine's reads in flight on the log. When the
// restart fails while none is in flight, the log is held by a reader the gate cannot hold back (another
// program, a connection that is not the engine's): the gate opens at once and stays open until the copying
// moves on or a restart without it succeeds, so such a reader costs the engine's reads one try
// (kDrainPollMs), not a closing. Otherwise the gate stays closed at most kReadGateMs; when the
// engine's own reads outlast it (a slow machine) it opens for kGateRestMs, the copying goes on, and
// the next closing may last twice as long, up to kMaxReadGateMs, short again once the log has started
// over or another program was found to hold it. A reader that keeps one old snapshot (a long export,
// or another program's reader) holds up the copying itself; the gate then stays open, the thread
// copies what it can every kRetryMs and the log starts over once the reader is done. So no writer
// waits for a reader: a write waits at most for a checkpoint copying a short tail, or
// for the cut of an outgrown log that the thread makes when no write came to do it.
//
// m_mutex guards m_queue, m_logs, m_stop and each Log's gate times; the thread alone uses its
// connections.
// The hooks and gates keep their store's Log alive and reach the checkpointer through a weak
// reference, so a connection that outlives the engine commits and reads as before. stop() (from the
// owner's destructor) opens every gate and ends the thread before what the opener uses goes.
#pragma once

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KivSqlCipherCppEngine/Database.h"
#include "ThreadSafety.h"

namespace KivEngine {

class WalCheckpointer : public std::enable_shared_from_this<WalCheckpointer> {
public:
    // Opens a connection of the thread's own to the store at path (UTF-8); empty when it cannot.
    using Opener = std::function<std::shared_ptr<SQLite::Database>(const std::string& path)>;

    // The size past which the log is started over by the thread (about four times what the automatic
    // checkpoints let it reach when readers allow it to start over); also the size a log file is cut
    // back to when it starts over (journal_size_limit).
    static constexpr qint64 kBoundBytes = 4 * 1024 * 1024;
    // A log file larger than this after the log has started over is cut to nothing by the thread when
    // no write has cut it back to kBoundBytes within kRetryMs; it tries kCutTries times at most.
    static constexpr qint64 kOversizeBytes = kBoundBytes + 1024 * 1024;
    static constexpr int kCutTries = 50;
    // SQLite's own default for its automatic checkpoint.
    static constexpr int kAutoCheckpointFrames = 1000;
    // The most frames a checkpoint under the engine mutex is left to copy (the rest is copied
    // beforehand, outside it).
    static constexpr int kTailFrames = 512;
    // The longest a read waits at a closed gate, at first (a closing ends sooner once the engine's
    // reads in flight are done); twice that after each time the engine's reads at work outlast it, up to
    // kMaxReadGateMs (a slow machine), and short again once the log has started over. Then the time reads
    // pass before the gate closes again.
    static constexpr int kReadGateMs = 100;
    static constexpr int kMaxReadGateMs = 1600;
    static constexpr int kGateRestMs = 100;
    // How often the thread looks again: while the gate is closed, and otherwise.
    static constexpr int kDrainPollMs = 2;
    static constexpr int kRetryMs = 20;

    // writers (may be null) is the lock the store's writers take for their whole write: the thread
    // holds it for a checkpoint that copies a short tail and waits for nobody, so that it does not
    // have to win the store's write lock from a queue of writers that hand it on to each other.
    WalCheckpointer(Opener open, std::mutex* writers);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Installs the hook and the read gate on a connection the factory has just opened and set up.
    void watch(SQLite::Database& connection);
    // Ends the checkpoint thread and opens every gate; later wake-ups do nothing. A checkpoint the
    // thread runs is interrupted (what it copied stays in the log, which the next checkpoint copies
    // again), so that a release does not wait for the copying of a long log.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Log {
        std::string path;
        int boundFrames = 0;                     // frames past which the log is started over
        std::atomic<bool> handled{false};        // queued for the thread or being started over by it
        std::atomic<bool> restartWanted{false};  // copied up to a short tail: writers try the restart
        std::atomic<bool> restarted{false};      // a writer's restart succeeded
        std::atomic<bool> gateClosed{false};
        std::atomic<int> readsInFlight{0};  // the engine's reads past the gate and not done yet
        // Guarded by the checkpointer's m_mutex (which the analysis cannot name from here).
        Clock::time_point gateClosedAt;
        int gateMs = kReadGateMs;
    };

    static void committed(const std::weak_ptr<WalCheckpointer>& self, const std::shared_ptr<Log>& log,
                          SQLite::Database& connection, int frames);
    void wake(const std::shared_ptr<Log>& log);
    void run();
    void startOver(Log& log, SQLite::Database& connection);
    // The restarting checkpoint that waits for nobody; it keeps the log's file. The thread runs it
    // under the engine mutex; a writer's commit hook runs it after that writer's commit, under the
    // engine mutex for the writes that take it (a few single-statement writes do not, which SQLite's
    // own locking makes safe).
    static bool restart(SQLite::Database& connection);
    static bool oversize(const Log& log);  // the log's file is past kOversizeBytes
    void cutOversizeLog(const Log& log, SQLite::Database& connection);
    void waitAtGate(Log& log);
    void closeGate(Log& log);
    void openGate(Log& log);
    // Waits ms on m_wake; true when stop() was called.
    bool pause(int ms);

    Opener m_open;
    std::mutex* m_writers;
    Mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_gateOpened;
    std::deque<std::shared_ptr<Log>> m_queue KIV_GUARDED_BY(m_mutex);
    std::map<std::string, std::shared_ptr<Log>> m_logs KIV_GUARDED_BY(m_mutex);  // by path
    bool m_stop KIV_GUARDED_BY(m_mutex) = false;
    // The connection the thread checkpoints on now, which stop() interrupts.
    SQLite::Database* m_working KIV_GUARDED_BY(m_mutex) = nullptr;
    std::thread m_thread KIV_GUARDED_BY(m_mutex);  // started by the first wake-up; joined by stop()
};

}  // namespace KivEngine
