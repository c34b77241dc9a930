// WalCheckpointer: keeps the write-ahead log of each store bounded without holding up its writers.
//
// Every connection the engine's factory opens gets watch()ed: its wal hook (SQLite calls it after
// each commit, with the frames then in the log) replaces SQLite's automatic checkpoint, which is
// itself a wal hook, and does what it did: a passive checkpoint once the log holds
// kAutoCheckpointFrames. Passive checkpoints copy only frames that no reader needs any more, and
// the log starts over from its beginning only at a moment when no reader uses it; with readers on
// many threads there may be no such moment, and the log would grow for as long as they keep
// reading. Past kBoundBytes the hook therefore hands the log to the checkpoint thread, which has a
// connection of its own, and the writer goes on. Until the thread is done with it, writers leave
// the log alone (no passive checkpoint of their own), so none copies what piled up behind a
// reader. The thread copies it and empties the log (a truncating checkpoint), waiting for the write
// lock and the readers only when little is left to copy and the readers are seen to finish
// (kTruncateWaitMs, twice that after each try they outlast, up to kMaxTruncateWaitMs), and looks
// again every kRetryMs while the log stays past the bound. While a reader keeps an old snapshot (a
// long export) the log cannot be emptied by anyone; the thread then only copies what it can, and
// empties the log as soon as the reader is done. No writer waits for a reader that keeps its
// snapshot; writers wait only on the engine mutex while a truncating checkpoint runs, which has a
// short tail to copy and waits only for readers that are seen to finish.
//
// m_mutex guards m_queue, m_logs and m_stop; the thread alone uses its connections and a Log's
// truncateWaitMs. The hooks keep their store's Log alive and reach the checkpointer through a weak
// reference, so a connection that outlives the engine commits as before. stop() (from the owner's
// destructor) ends the thread before what the opener uses goes.
#pragma once

#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KivSqlCipherCppEngine/Database.h"

namespace KivEngine {

class WalCheckpointer : public std::enable_shared_from_this<WalCheckpointer> {
public:
    // Opens a connection of the thread's own to the store at path (UTF-8); empty when it cannot.
    using Opener = std::function<std::shared_ptr<SQLite::Database>(const std::string& path)>;

    // The size past which the log is emptied (about four times what the automatic checkpoints let it
    // reach when readers allow it to start over); also the size a log file is cut back to.
    static constexpr qint64 kBoundBytes = 4 * 1024 * 1024;
    // SQLite's own default for its automatic checkpoint.
    static constexpr int kAutoCheckpointFrames = 1000;
    static constexpr int kTruncateWaitMs = 40;
    // Readers slower than the wait (a slow or loaded machine) would otherwise never be waited out,
    // and the log would grow for as long as they keep reading: the wait grows up to the default busy
    // time-out, and starts short again once a truncation has succeeded.
    static constexpr int kMaxTruncateWaitMs = 5000;
    static constexpr int kRetryMs = 20;
    // The most frames a truncating checkpoint is left to copy (the rest is copied beforehand).
    static constexpr int kTruncateTailFrames = 512;

    // writers (may be null) is the lock the store's writers take for their whole write: the thread
    // holds it while a truncating checkpoint waits, so that it does not have to win the store's
    // write lock from a queue of writers that hand it on to each other.
    WalCheckpointer(Opener open, std::mutex* writers);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Installs the hook on a connection the factory has just opened and set up.
    void watch(SQLite::Database& connection);
    // Ends the checkpoint thread (waiting for the checkpoint it runs); later wake-ups do nothing.
    void stop();

private:
    struct Log {
        std::string path;
        int boundFrames = 0;                   // frames past which the log is emptied
        std::atomic<bool> handled{false};      // queued for the thread or being emptied by it
        int truncateWaitMs = kTruncateWaitMs;  // the thread's next wait; used by the thread alone
    };

    static void committed(const std::weak_ptr<WalCheckpointer>& self, const std::shared_ptr<Log>& log,
                          SQLite::Database& connection, int frames);
    void wake(const std::shared_ptr<Log>& log);
    void run();
    void empty(Log& log, SQLite::Database& connection);

    Opener m_open;
    std::mutex* m_writers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Log>> m_queue;            // guarded by m_mutex
    std::map<std::string, std::shared_ptr<Log>> m_logs;  // guarded by m_mutex; by path
    bool m_stop = false;                                 // guarded by m_mutex
    std::thread m_thread;                                // started by the first wake-up; joined by stop()
};

}  // namespace KivEngine
