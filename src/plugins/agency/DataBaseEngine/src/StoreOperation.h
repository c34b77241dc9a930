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
// The write-ahead log: SQLite's automatic checkpoints are passive, and the log only starts over
// from its beginning at a moment when no reader is using it. With readers on many threads there
// may be no such moment, and the log grows for as long as they keep reading. So a locked operation,
// as it ends, checks the log's size, and past kWalBoundBytes runs a checkpoint that waits a short
// while (kCheckpointWaitMs) for the readers of old frames to finish, then empties the log. Readers
// that start meanwhile read the database file and do not hold it up. A reader that keeps an old
// snapshot longer than that (a long export, or reads on a slow machine) makes the checkpoint give
// up; it is tried again only once the log has grown by another half bound, each time waiting twice
// as long (up to the busy time-out), so the writes meanwhile do not each wait, and readers that
// are slow but finish are waited out after a few steps.
#pragma once

#include <QFileInfo>
#include <QMessageLogger>
#include <QString>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "ConnectionPool/ConnectionPool.h"
#include "KivCommonEngine/ClusterID.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"

namespace KivEngine {

// Binds a conversation the way every table stores it: ":clusterID" (64 bits) and ":clusterType".
inline void bindClusterID(KivSQLite::KivSqlQuery& query, const ClusterID& id) {
    query.bindValue(QStringLiteral(":clusterID"), id.id());
    query.bindValue(QStringLiteral(":clusterType"), static_cast<int>(id.type()));
}

// Where a store operation runs from, for its log lines.
struct CallSite {
    const char* file;
    int line;
    const char* function;
};
#define KIV_CALL_SITE (::KivEngine::CallSite{__FILE__, __LINE__, Q_FUNC_INFO})

class StoreOperation {
public:
    using Pool = CP::ConnectionPool<SQLite::Database>;
    using Connection = std::shared_ptr<SQLite::Database>;
    using Query = KivSQLite::KivSqlQuery;

    // How a batch ends: keep the records that succeeded, or store none when any failed.
    enum class BatchEnd { CommitSucceeded, AllOrNothing };

    // Takes *engineMutex (when not null), then the calling thread's connection from the pool.
    StoreOperation(std::mutex* engineMutex, Pool& pool, const CallSite& site)
        : m_lock(engineMutex ? std::unique_lock<std::mutex>(*engineMutex) : std::unique_lock<std::mutex>()),
          m_pool(&pool),
          m_connection(pool.getConnection()),
          m_query(m_connection),
          m_site(site) {}

    // Works on a connection its caller already holds, under the caller's lock and transaction.
    StoreOperation(Connection connection, const CallSite& site)
        : m_connection(std::move(connection)), m_query(m_connection), m_site(site) {}

    StoreOperation(const StoreOperation&) = delete;
    StoreOperation& operator=(const StoreOperation&) = delete;

    // The size past which a locked operation empties the write-ahead log (about four times what
    // the automatic checkpoints let it reach when readers allow it to start over).
    static constexpr qint64 kWalBoundBytes = 4 * 1024 * 1024;
    static constexpr int kCheckpointWaitMs = 250;

    ~StoreOperation() {
        if (m_lock.owns_lock()) boundWriteAheadLog();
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
    // Runs under the engine lock, so no other write of the engine is in between. The query's own
    // statement is finished first (preparing the next one does that), so this connection holds no
    // read of its own that the checkpoint would wait for. The connection's busy time-out is set to
    // the short wait for the checkpoint and put back after it. Nothing is logged: the operation's
    // own result is already decided, and a checkpoint that cannot finish leaves the log as it was.
    void boundWriteAheadLog() {
        if (!m_connection || !m_connection->handle()) return;
        const qint64 size = QFileInfo(QString::fromStdString(m_connection->fileName() + "-wal")).size();
        if (size <= kWalBoundBytes) {
            s_checkpointRetryAbove.store(0);
            s_checkpointWaitMs.store(kCheckpointWaitMs);
            return;
        }
        if (size <= s_checkpointRetryAbove.load()) return;
        const int busyTimeout = m_query.exec(QStringLiteral("PRAGMA busy_timeout")) && m_query.hasRow()
                                    ? m_query.value(0).toInt()
                                    : 0;
        const int wait = s_checkpointWaitMs.load();
        m_query.exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(wait));
        // One row: whether the checkpoint was kept from finishing (1) or not (0).
        const bool emptied = m_query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) &&
                             m_query.hasRow() && m_query.value(0).toInt() == 0;
        m_query.exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(busyTimeout));
        s_checkpointRetryAbove.store(emptied ? 0 : size + kWalBoundBytes / 2);
        s_checkpointWaitMs.store(emptied ? kCheckpointWaitMs
                                         : std::max(wait, std::min(2 * wait, busyTimeout)));
    }

    // The log size below which an unfinished checkpoint is not tried again (0: no such bound), and
    // the wait of the next try. Written only under the engine lock; atomic because engines come and
    // go on other threads.
    static inline std::atomic<qint64> s_checkpointRetryAbove{0};
    static inline std::atomic<int> s_checkpointWaitMs{kCheckpointWaitMs};

    std::unique_lock<std::mutex> m_lock;  // released last
    Pool* m_pool = nullptr;
    Connection m_connection;
    Query m_query;  // destroyed first
    CallSite m_site;
    QtMsgType m_failureLevel = QtWarningMsg;
    const char* m_failurePrefix = "sql fail: ";
    bool m_committed = false;
};

}  // namespace KivEngine
