// StoreOperation: the shape every store operation shares, written once.
//
// An operation creates one StoreOperation as its first step (after its empty-input checks). In
// order, it takes the engine mutex (when given one), the calling thread's connection from the pool
// and builds one KivSqlQuery on that connection; on destruction the query goes first, then the
// connection is handed back, then the lock is released. run()/read() prepare, bind and execute a
// statement and log a failure as "sql fail: " + lastError() at warning level, with the file, line
// and function of the operation (the CallSite it was built with). A StoreOperation lives on the
// stack of one thread; it is neither copyable nor movable.
//
// The write-ahead log is kept bounded outside the operations, by the hook each connection gets from
// the factory (WalCheckpointer.h): no write checks it or waits for a checkpoint; a read may wait at
// the connection's read gate, for a bounded time, while a log past its bound is being started over.
#pragma once

#include <QDebug>
#include <QMessageLogger>
#include <QString>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "ClusterIDColumns.h"
#include "ConnectionPool/ConnectionPool.h"
#include "KivCommonEngine/ClusterID.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"

namespace KivEngine {

// Where a store operation runs from, for its log lines.
struct CallSite {
    const char* file;
    int line;
    const char* function;
};
#define KIV_CALL_SITE (::KivEngine::CallSite{__FILE__, __LINE__, Q_FUNC_INFO})

// An empty record pointer where one is required is the caller's fault: refuse it, never touch it.
// Logs text at warning level from site when pointer is empty; true when it refused.
template <typename Pointer>
bool refuseEmpty(const Pointer& pointer, const CallSite& site, const char* text) {
    if (pointer) return false;
    QMessageLogger(site.file, site.line, site.function).warning() << text;
    return true;
}

class StoreOperation {
public:
    using Pool = CP::ConnectionPool<SQLite::Database>;
    using Connection = std::shared_ptr<SQLite::Database>;
    using Query = KivSQLite::KivSqlQuery;

    // How a batch ends: keep the records that succeeded, or store none when any failed.
    enum class BatchEnd { CommitSucceeded, AllOrNothing };

    // What an operation built from the pool does: writes take the engine mutex (Access::Write with
    // a mutex); a few writes do without it (Access::Write with a null mutex) and wait at no gate.
    // A read (Access::Read, never with the mutex), on a thread that holds the mutex in no other
    // operation, passes the connection's read gate first (WalCheckpointer.h) and counts as a read
    // in flight until its statement is done. One that runs inside a write (a merge reads the text it
    // changes) does not, so no write waits there.
    enum class Access { Read, Write };

    // Takes *engineMutex (when not null), then the calling thread's connection from the pool.
    StoreOperation(std::mutex* engineMutex, Pool& pool, const CallSite& site, Access access)
        : m_lock(engineMutex ? std::unique_lock<std::mutex>(*engineMutex) : std::unique_lock<std::mutex>()),
          m_pool(&pool),
          m_connection(pool.getConnection()),
          m_query(m_connection),
          m_site(site) {
        if (m_lock.owns_lock()) {
            ++s_lockedOnThread;
        } else if (access == Access::Read && s_lockedOnThread == 0 && m_connection) {
            m_connection->passReadGate();
            m_readInFlight.connection = m_connection;
        }
    }

    // Works on a connection its caller already holds, under the caller's lock and transaction.
    StoreOperation(Connection connection, const CallSite& site)
        : m_connection(std::move(connection)), m_query(m_connection), m_site(site) {}

    StoreOperation(const StoreOperation&) = delete;
    StoreOperation& operator=(const StoreOperation&) = delete;

    ~StoreOperation() {
        if (m_lock.owns_lock()) --s_lockedOnThread;
        if (m_pool) m_pool->releaseConnection(std::move(m_connection));
    }

    Query& query() { return m_query; }
    const Connection& connection() const { return m_connection; }

    // Logs the query's last error with the operation's site: prefix + lastError(), one string. By
    // default at warning level with "sql fail: ", or as setFailureLog() chose for this operation.
    void logFailure(QtMsgType level, const char* prefix) const {
        const QString text = QString::fromLatin1(prefix) + m_query.lastError();
        QMessageLogger logger(m_site.file, m_site.line, m_site.function);
        if (level == QtInfoMsg) {
            logger.info() << text;
        } else {
            logger.warning() << text;
        }
    }
    void logFailure() const { logFailure(m_failureLevel, m_failurePrefix); }
    // The level and prefix of every failure this operation logs (stores that log at info level
    // with a prefix of their own).
    void setFailureLog(QtMsgType level, const char* prefix) {
        m_failureLevel = level;
        m_failurePrefix = prefix;
    }

    // Executes the prepared statement; logs a failure.
    bool exec() {
        if (m_query.exec()) return true;
        logFailure();
        return false;
    }

    // Prepares sql, lets bind(query) bind its parameters, executes; logs a failure.
    template <typename Bind>
    bool run(const QString& sql, Bind&& bind) {
        m_query.prepare(sql);
        bind(m_query);
        return exec();
    }
    bool run(const QString& sql) {
        return run(sql, [](Query&) {});
    }

    // run(), then row(query) for every result row; a row function that returns bool ends the walk
    // by returning false (the rows it has are all it needs).
    // A step that fails after the first row (a damaged page met halfway through the rows) ends the
    // rows like their end would; the query records that the step failed, and the read then reports
    // failure instead of passing a cut list off as the whole. What row() has gathered by then is a
    // part: the caller leaves its output as a failed read leaves it.
    template <typename Bind, typename Row>
    bool read(const QString& sql, Bind&& bind, Row&& row) {
        if (!run(sql, std::forward<Bind>(bind))) return false;
        for (; m_query.hasRow(); m_query.getNextRow()) {
            if constexpr (std::is_same_v<decltype(row(m_query)), bool>) {
                if (!row(m_query)) return true;
            } else {
                row(m_query);
            }
        }
        if (m_query.lastStepFailed()) {
            logFailure();
            return false;
        }
        return true;
    }

    // run(), then row(query) for the first result row only, if there is one.
    template <typename Bind, typename Row>
    bool readFirst(const QString& sql, Bind&& bind, Row&& row) {
        if (!run(sql, std::forward<Bind>(bind))) return false;
        if (m_query.hasRow()) row(m_query);
        return true;
    }

    // Whether the connection is still inside the transaction inTransaction() began. SQLite ends the
    // whole transaction itself on an I/O error, a full disk or RAISE(ROLLBACK); a batch that went on
    // would store its remaining records one by one, outside any transaction.
    bool transactionOpen() const { return m_query.inTransaction(); }

    // Runs write() inside one transaction; write returns false when any of its statements failed
    // (each already logged). BatchEnd::CommitSucceeded commits what succeeded; AllOrNothing rolls
    // everything back when write() failed. A transaction that cannot begin runs nothing; one that
    // SQLite ended under write() is not committed (nothing of it is stored); a commit that fails is
    // rolled back and reported. So the work is never stored in part outside a transaction nor
    // reported stored when it is not; committed() tells afterwards whether anything was stored.
    template <typename Write>
    bool inTransaction(BatchEnd end, Write&& write) {
        m_committed = false;
        if (!m_query.transaction()) {
            logFailure();
            return false;
        }
        bool result = write();
        if (!transactionOpen()) {
            // Already rolled back by SQLite: the statement that did it has been logged.
            return false;
        }
        if (end == BatchEnd::AllOrNothing && !result) {
            m_query.rollback();
        } else if (!m_query.commit()) {
            // A commit whose last sync of the log failed is ambiguous: the whole batch may already
            // be in the log, and SQLite replays it at the next open. A batch reported false can so
            // be found stored whole after a restart, never in part.
            logFailure();
            if (transactionOpen()) m_query.rollback();
            result = false;
        } else {
            m_committed = true;
        }
        return result;
    }

    // Whether the last inTransaction() committed. False after a rollback of any kind, so the
    // records of that batch do not keep ids of rows that do not exist.
    bool committed() const { return m_committed; }

    // inTransaction() around write(item) for every item, in order; false when any item failed. The
    // items stop at the first one after which the transaction is gone.
    template <typename Items, typename Write>
    bool batch(const Items& items, BatchEnd end, Write&& write) {
        return inTransaction(end, [&] {
            bool result = true;
            for (const auto& item : items) {
                if (!transactionOpen() || !write(item)) result = false;
                if (!transactionOpen()) break;
            }
            return result;
        });
    }

private:
    // Tells the connection's read gate that the read is over; destroyed after the query, so after
    // its statement is reset and the read's snapshot let go.
    struct ReadInFlight {
        Connection connection;
        ReadInFlight() = default;
        ReadInFlight(const ReadInFlight&) = delete;
        ReadInFlight& operator=(const ReadInFlight&) = delete;
        ~ReadInFlight() {
            if (connection) connection->readDone();
        }
    };

    static inline thread_local int s_lockedOnThread = 0;  // operations of this thread holding the mutex
    std::unique_lock<std::mutex> m_lock;                  // released last
    Pool* m_pool = nullptr;
    Connection m_connection;
    ReadInFlight m_readInFlight;  // ends after the query
    Query m_query;                // destroyed first
    CallSite m_site;
    QtMsgType m_failureLevel = QtWarningMsg;
    const char* m_failurePrefix = "sql fail: ";
    bool m_committed = false;
};

}  // namespace KivEngine
