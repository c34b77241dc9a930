// MessageSearch: the message search index of one engine and the searches answered from it.
//
// The index (IndexFile.h, SearchStatements.h) never decides an answer: every candidate it gives is
// read from ChatMsg and checked with the rule (SearchText.h), so a stale entry costs a read, never a
// wrong result. What must hold is that it is a superset at the moment a search asks it, which these
// keep true:
// - Every engine connection reports the ChatMsg rows its statements touch into one change log
//   (ChangeCapture.h); a clear of the table says so in one step. The log is taken under the engine
//   mutex, so every row in it belongs to a write that has ended, and each row is then read from the
//   store as it is now and applied (IndexUpkeep.cpp). The worker applies it in the background; a
//   search applies what is left before it asks.
// - At start (and by rebuild()) a merge walk over the ChatMsg localIDs and the fingerprints brings
//   in whatever other programs, a lost index file or a killed process left out. A start that finds
//   the index current (StoreChanges.h: no other program changed a row it holds since the last
//   engine left it cleanly, and no engine left it otherwise) walks only the rows appended since.
// - While idle the worker checks the rows appended since the last look against the entries (their
//   local ids alone): those another program appended are brought in, and the covered range grows,
//   so that the next start finds it current.
// Until a walk has completed, and whenever the index fails (a busy or failing file, a damaged
// page), a search reads the store itself, newest first, with the same check: answers are exact and
// a search never fails for the index's sake. The worker meanwhile tries the index again after a
// growing pause; a file that says it is damaged or foreign is replaced and walked from nothing.
//
// Threads: walks, replacements and rebuilds run on the worker alone; searches on the host's threads.
// Locks, always taken in this order: m_walkMutex (held exclusively only to switch the index out of
// use, shared by a search that uses it), m_indexMutex (the index connection and every change to the
// index), the engine mutex (only tried, to take the change log; the index never waits for it while
// a search could be waiting for the index, and nothing else is done under it), the change log's own
// mutex. m_stateMutex guards m_usable and the rebuild counters, with
// m_stateChanged.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ChangeCapture.h"
#include "ConnectionPool/ConnectionPool.h"
#include "IndexFile.h"
#include "KivCommonEngine/ChatMsg.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "SearchQuery.h"
#include "StoreChanges.h"

struct sqlite3;

namespace KivEngine {

class StoreOperation;

class MessageSearch {
public:
    using Pool = CP::ConnectionPool<SQLite::Database>;
    using Connection = std::shared_ptr<SQLite::Database>;

    // False when the environment says KIV_SEARCH_INDEX=off: no index, no change reports, and
    // searches fail (for measuring the engine without it).
    static bool enabled();
    // Installs the change reporting on a newly opened engine connection, after its commit hook.
    static void watch(SQLite::Database& connection);
    // clearChatMsg, under the engine mutex, once ChatMsg is empty: the index is emptied in one step.
    static void storeCleared();

    // The index of store, opened or created by its worker; registered as the one the public
    // functions use.
    static std::shared_ptr<MessageSearch> start(std::shared_ptr<Pool> pool, std::mutex* engineMutex,
                                                SearchStore store);
    // The registered index, or null before init.
    static std::shared_ptr<MessageSearch> current();

    MessageSearch(std::shared_ptr<Pool> pool, std::mutex* engineMutex, SearchStore store);
    ~MessageSearch();  // stop()
    // Stops the worker and waits until its thread has ended (an unfinished walk is taken up at the
    // next start); called by the engine as it goes, so that no thread of the engine outlives
    // release even while a search still holds this object.
    void stop();
    MessageSearch(const MessageSearch&) = delete;
    MessageSearch& operator=(const MessageSearch&) = delete;

    // The hits of query, newest first, at most query.wanted (SearchQuery.h); false when the store
    // cannot be read.
    bool search(const SearchQuery::Query& query, std::vector<SearchQuery::Found>& out);
    // Replaces the index with one built anew from the store (on the worker); true when done.
    bool rebuild();

private:
    struct IndexedRow;
    static constexpr qint64 kRangeGap = 16;  // ids this close are read in one range
    enum class Walked { Done, Failed, Cleared };

    void run();
    // Makes every statement on an index connection end (interrupted) once the search is stopping,
    // so that a long one (the merge of a large index) does not hold up release.
    void watchStop(const Connection& index);
    // Takes the index out of use (waits for the searches using it).
    void setUsable(bool usable);
    bool usable();
    // Opens, or replaces when fresh or bad, the index file; under m_indexMutex.
    IndexFile::Opened openIndex(bool fresh);
    // Notes a failed index statement: a damaged file is replaced by the worker.
    void indexFailed(StoreOperation& op);
    void indexFailed(const KivSQLite::KivSqlQuery& query);
    void indexFailed(int errorCode);  // the extended result code of the failed statement

    enum class CaughtUp { Done, Partial, Busy, Failed };
    // Applies the change log; the caller holds m_indexMutex. While a write holds the engine mutex
    // only the reports of committed writes are applied (Partial), Busy when there are none: no one
    // waits for a write in progress. The write in progress may have committed already (SQLite lets
    // other connections see a commit before the commit hook has run), so after Partial or Busy a
    // search reads every row the log still names from the store, as it does beside any write.
    // The rows are read on store, outside the engine mutex, so no writer waits for the index either.
    // At most maxIds reports are taken (0: all). A clear in the log is taken only with prepared (the
    // worker's): the index becomes the empty one made beforehand outside the lock, or one made
    // here; without it, a pending clear gives Busy.
    CaughtUp catchUp(const Connection& store, size_t maxIds = 0, Connection* prepared = nullptr);
    // Applies reports taken from the log (a clear in them already taken up); gives back what it
    // could not apply.
    CaughtUp applyChanges(const Connection& store, ChangeCapture::Changes& changes);
    // Counts this engine among the index's users and tells from SearchMeta and the store's mark
    // whether the index is current: then the local id after which the walk reads (0: every row).
    qint64 enter(const Connection& store);
    // The merge walk over the store's rows after localID from (all of them from 0).
    Walked walk(const Connection& store, qint64 from);
    // Brings in the rows appended after m_covered that have no entry (at most maxRows looked at);
    // false when the index failed.
    bool cover(const Connection& store, int maxRows);
    // Called as the worker ends: with every change of this engine in the index, leaves the mark the
    // index is current with and counts this engine out.
    void leave(const Connection& store);
    // Reads the rows of localIDs (ascending, distinct) from store and applies them, in one index
    // transaction; under m_indexMutex.
    bool applyRows(const Connection& store, const std::vector<qint64>& localIDs);
    // The entry states (local id, fingerprint) of a range, ascending.
    using IndexState = std::pair<qint64, qint64>;
    // Brings the entries of localIDs (ascending, distinct) in line with rows (the store's rows among
    // them, ascending), inside the caller's index transaction; states: those of the whole range,
    // read in that transaction (null: read here one by one).
    bool apply(StoreOperation& op, const std::vector<qint64>& localIDs, const std::vector<IndexedRow>& rows,
               const std::vector<IndexState>* states = nullptr);

    // The answer from the index, caught up first; false when the index failed (out is then to be
    // dropped). Beside a write in progress, the rows the log names are read from the store instead
    // of the index.
    bool searchIndex(const SearchQuery::Query& query, const Connection& store,
                     std::vector<SearchQuery::Found>& out);
    // The ids whose rows cannot pass the query's filters, by the index's block entries
    // (SearchZones.h): none while another program may have changed a row since the last walk.
    // Under m_indexMutex.
    SearchQuery::IdRanges passOver(const SearchQuery::Query& query, const Connection& store);

    std::shared_ptr<Pool> m_pool;
    std::mutex* m_engineMutex;
    SearchStore m_store;
    QString m_indexPath;

    std::shared_mutex m_walkMutex;
    std::mutex m_indexMutex;
    Connection m_index;          // guarded by m_indexMutex
    bool m_keepOnClear = false;  // guarded by m_indexMutex: the next clear keeps the shared file
    // Guarded by m_indexMutex: m_index writes without the log (a build from nothing, IndexFile.h).
    // Any failed write meanwhile counts as damage (the undo of a failed write is not on disk), so
    // such a file is replaced, never taken up.
    bool m_unlogged = false;
    // What SearchMeta said when the file was opened (guarded by m_indexMutex).
    StoreChanges::Mark m_indexMark;
    qint64 m_indexCovered = 0;
    qint64 m_indexUsers = 0;
    // The worker's alone: the store's mark the index is current with, the local id up to which
    // every row is in it, and whether this engine is counted among the file's users.
    StoreChanges::Mark m_mark;
    qint64 m_covered = 0;
    bool m_countKept = false;  // set before the worker starts: the store's count was there as it is
    bool m_counted = false;
    // The store's count of other programs' changes (StoreChanges.h) the block entries are current
    // with since the last walk (-1: none); a search that finds another count does without them.
    std::atomic<qint64> m_zonesWith{-1};

    std::mutex m_stateMutex;
    std::condition_variable m_stateChanged;
    bool m_usable = false;      // guarded by m_stateMutex (and m_walkMutex held to change it)
    bool m_everUsable = false;  // guarded by m_stateMutex
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    quint64 m_rebuildsDone = 0;  // guarded by m_stateMutex
    bool m_lastRebuilt = false;  // guarded by m_stateMutex
    std::atomic<quint64> m_rebuildsAsked{0};
    std::atomic<bool> m_damaged{false};  // an index statement said the file is bad
    std::atomic<qint64> m_stale{0};      // stale entries in the index (SearchMeta), as last known
    std::atomic<quint64> m_applied{0};   // applyRows() begun (under m_indexMutex), for the walk's reader

    // The index connection a walk works on, which stop() interrupts (guarded by m_interruptMutex,
    // taken last: nothing is locked under it).
    std::mutex m_interruptMutex;
    sqlite3* m_walking = nullptr;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_flushing{false};  // the worker's last catch-up, which a stop lets run
    std::thread m_worker;
};

}  // namespace KivEngine
