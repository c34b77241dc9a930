// MessageSearch: the message search index of one engine and the searches answered from it.
//
// The index is its own SQLite file beside the store: an FTS4 table SearchText (docid = the ChatMsg
// localID; body = the message's index text from MessageSearchText, conv = its conversation's token)
// of the messages a page shows, and SearchState, a fingerprint per ChatMsg localID of what the index
// holds for it. It never decides an answer: every candidate it gives is read from ChatMsg and
// checked with the rule, so a stale entry costs a read, never a wrong result. What must hold is
// that it is a superset at the moment a search asks it, which these keep true:
// - Every engine connection reports the ChatMsg rows its statements touch (an update hook; an
//   authorizer turns the truncating "DELETE FROM ChatMsg" into row-by-row deletes so that it
//   reports them too) into one change log. Rows that REPLACE removes are not reported; they leave
//   entries that the check skips and the next reconciliation drops.
// - The log is taken under the engine mutex, so every row in it belongs to a write that has ended
//   (committed or rolled back), except the rows of a clearChatMsg under way, which takes no lock:
//   taken before its delete commits, they are read back as still stored and stay in the index as
//   stale entries (the check skips them, the next reconciliation drops them), so the index is still
//   a superset. Each row is then read from the store as it is now and applied.
//   The worker applies it in the background; a search applies what is left before it asks.
// - At start (and by rebuild()) a merge walk over the ChatMsg localIDs and the fingerprints brings
//   in whatever other programs, a lost index file or a killed process left out. Searches wait for
//   it.
// Locks, always taken in this order: m_walkMutex (a walk holds it exclusively, a search shared, so
// no search reads a half-walked index), m_indexMutex (the index connection and every change to the
// index), the engine mutex (only to take the change log), the change log's own mutex. m_stateMutex
// guards m_ready (the first walk is done) and m_failed (the index cannot be used), with
// m_readyChanged.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "ConnectionPool/ConnectionPool.h"
#include "KivCommonEngine/ChatMsg.h"
#include "KivSqlCipherCppEngine/Database.h"

struct sqlite3;

namespace KivEngine {

class MessageSearch {
public:
    using Pool = CP::ConnectionPool<SQLite::Database>;
    using Connection = std::shared_ptr<SQLite::Database>;

    // False when the environment says KIV_SEARCH_INDEX=off: no index, no change reports, and
    // searches fail (for measuring the engine without it).
    static bool enabled();
    // Installs the change reporting on a newly opened engine connection.
    static void watch(sqlite3* handle);

    // The index of the current user's store (file named after g_uid and the passphrase), opened or
    // created, with its worker started; registered as the one the public functions use.
    static std::shared_ptr<MessageSearch> start(std::shared_ptr<Pool> pool, std::mutex* engineMutex);
    // The registered index, or null before init.
    static std::shared_ptr<MessageSearch> current();

    // The file of the index for a store file path (…_3.0.db → …_3.0_search.db).
    static QString indexPathFor(const QString& storePath);

    MessageSearch(std::shared_ptr<Pool> pool, std::mutex* engineMutex, QString storePath);
    ~MessageSearch();  // stops the worker (an unfinished walk is taken up at the next start)
    // Stops the worker and waits until its thread has ended; called by the engine as it goes, so
    // that no thread of the engine outlives release even while a search still holds this object.
    void stop();
    MessageSearch(const MessageSearch&) = delete;
    MessageSearch& operator=(const MessageSearch&) = delete;

    bool search(const QString& text, std::vector<std::shared_ptr<ChatMsg>>& out, int limit,
                const ClusterID* conversation, quint64 beforeLocalID);
    bool rebuild();

private:
    struct IndexedRow;

    bool openIndex();
    bool openIndexOnce();
    bool createIndexTables();
    bool dropIndexTables();
    void run();
    bool waitUntilReady();
    void setState(bool ready, bool failed);
    // Applies the change log (under m_indexMutex); the rows are read on store.
    bool catchUp(const Connection& store);
    // The merge walk over the whole store; fromScratch empties the index first.
    bool walk(const Connection& store, bool fromScratch);
    bool walkAll(const Connection& store, bool fromScratch);  // walk() under its lock
    bool apply(const std::vector<qint64>& localIDs, const std::vector<IndexedRow>& rows,
               const std::vector<std::pair<qint64, qint64>>& states);
    bool candidates(const QString& match, qint64 below, int limit, std::vector<qint64>& out);

    std::shared_ptr<Pool> m_pool;
    std::mutex* m_engineMutex;
    QString m_storePath;
    QString m_indexPath;

    std::shared_mutex m_walkMutex;
    std::mutex m_indexMutex;
    Connection m_index;  // guarded by m_indexMutex

    std::mutex m_stateMutex;
    std::condition_variable m_readyChanged;
    bool m_ready = false;   // guarded by m_stateMutex
    bool m_failed = false;  // guarded by m_stateMutex: the index cannot be used

    std::atomic<bool> m_stopping{false};
    std::thread m_worker;
};

}  // namespace KivEngine
