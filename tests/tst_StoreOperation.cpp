// StoreOperation, the shape every store operation shares, on a plain connection of its own: what
// run, read, readFirst, inTransaction and batch return, what they leave stored, and the log line of
// a failure (its text, level and the operation's call site). The engine's stores are tested through
// the interface elsewhere; here each result is provoked directly, without a store around it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QTemporaryDir>
#include <atomic>
#include <mutex>
#include <thread>

#include "LogCapture.h"
#include "connection/StoreOperation.h"

using KivEngine::CallSite;
using KivEngine::StoreOperation;
using BatchEnd = StoreOperation::BatchEnd;

namespace {

// Rows 1, 2, 3, then an integer overflow: a step that fails after the first row.
const QString kFailsAtTheFourthRow = QStringLiteral(
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<5) "
    "SELECT CASE WHEN x=4 THEN abs(-9223372036854775807-1) ELSE x END AS x FROM c");

const CallSite kSite{"StoreOperationSite.cpp", 4711, "bool Store::operation()"};

class Factory : public CP::ConnectionFactory<SQLite::Database> {
public:
    explicit Factory(QString path) : m_path(std::move(path)) {}
    std::shared_ptr<SQLite::Database> create(int) override {
        return std::make_shared<SQLite::Database>(m_path.toUtf8().constData(),
                                                  SQLite::OPEN_CREATE | SQLite::OPEN_READWRITE);
    }
    void destroy(std::shared_ptr<SQLite::Database>) override {}

private:
    QString m_path;
};

class StoreOperationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        db = std::make_shared<SQLite::Database>(m_dir.filePath("op.db").toUtf8().constData(),
                                                SQLite::OPEN_CREATE | SQLite::OPEN_READWRITE);
        db->exec("PRAGMA key='k';");
        // v = 9 ends the transaction (as an I/O error or a full disk would); v < 0 fails only its
        // own statement; a parent that does not exist fails the commit.
        db->exec("CREATE TABLE t(v INTEGER CHECK (v >= 0))");
        db->exec(
            "CREATE TRIGGER ends BEFORE INSERT ON t WHEN NEW.v = 9 BEGIN SELECT RAISE(ROLLBACK, 'ended'); "
            "END");
        db->exec("PRAGMA foreign_keys=ON;");
        db->exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)");
        db->exec("CREATE TABLE child(parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    }

    int rows(const char* table) const {
        KivSQLite::KivSqlQuery q(db);
        q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table)));
        return q.value(0).toInt();
    }

    static std::function<void(StoreOperation::Query&)> bindV(int v) {
        return [v](StoreOperation::Query& q) { q.bindValue(QStringLiteral(":v"), v); };
    }

    QTemporaryDir m_dir;
    std::shared_ptr<SQLite::Database> db;
    LogCapture log;
};

TEST_F(StoreOperationTest, RunBindsExecutesAndLogsAFailureAtTheOperationsSite) {
    StoreOperation op(db, kSite);
    EXPECT_TRUE(op.run(QStringLiteral("INSERT INTO t(v) VALUES(:v)"), bindV(5)));
    EXPECT_EQ(rows("t"), 1);
    EXPECT_TRUE(log.entries().empty());

    EXPECT_FALSE(op.run(QStringLiteral("INSERT INTO missing VALUES(1)")));
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, QtWarningMsg);
    // One string, the prefix and the query's error, as QDebug writes a QString (quoted).
    EXPECT_EQ(entries[0].message, QStringLiteral("\"sql fail: %1\"").arg(op.query().lastError()));
    EXPECT_TRUE(entries[0].message.contains(QStringLiteral("no such table")))
        << entries[0].message.toStdString();
    EXPECT_EQ(entries[0].file, QString::fromLatin1(kSite.file));
    EXPECT_EQ(entries[0].line, kSite.line);
    EXPECT_EQ(entries[0].function, QString::fromLatin1(kSite.function));

    // A store with a log of its own: every failure of the operation goes there.
    log.clear();
    op.setFailureLog(QtInfoMsg, "own prefix: ");
    EXPECT_FALSE(op.run(QStringLiteral("INSERT INTO t(v) VALUES(:v)"), bindV(-1)));
    EXPECT_FALSE(op.read(
        kFailsAtTheFourthRow, [](StoreOperation::Query&) {}, [](StoreOperation::Query&) {}));
    const auto own = log.entries();
    ASSERT_EQ(own.size(), 2u);
    for (const LogEntry& e : own) {
        EXPECT_EQ(e.type, QtInfoMsg);
        EXPECT_TRUE(e.message.startsWith(QStringLiteral("\"own prefix: "))) << e.message.toStdString();
    }
    EXPECT_TRUE(own[0].message.contains(QStringLiteral("CHECK constraint failed")));
    EXPECT_TRUE(own[1].message.contains(QStringLiteral("integer overflow")));
}

// The reads: every row, the rows a row function asks for, the first row; a step that fails after the
// first row makes the read fail (with what was gathered left to the caller to drop), and a
// statement that does not run calls no row function.
TEST_F(StoreOperationTest, ReadsReportWhatTheyWalkedAndFailWhenAStepFails) {
    const QString oneToFive = QStringLiteral(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<5) SELECT x FROM c");
    const QString none = QStringLiteral("SELECT 1 AS x WHERE 0");
    const QString broken = QStringLiteral("SELECT x FROM missing");
    enum class Kind { All, FirstThree, First };
    struct Case {
        const char* name;
        Kind kind;
        const QString& sql;
        bool result;
        std::vector<int> seen;
        int warnings;
    } cases[] = {
        {"all rows", Kind::All, oneToFive, true, {1, 2, 3, 4, 5}, 0},
        {"a row function that has enough", Kind::FirstThree, oneToFive, true, {1, 2, 3}, 0},
        {"no rows", Kind::All, none, true, {}, 0},
        {"a step fails after the first row", Kind::All, kFailsAtTheFourthRow, false, {1, 2, 3}, 1},
        {"enough before the failing step", Kind::FirstThree, kFailsAtTheFourthRow, true, {1, 2, 3}, 0},
        {"a statement that does not compile", Kind::All, broken, false, {}, 1},
        {"the first row", Kind::First, oneToFive, true, {1}, 0},
        {"the first row of none", Kind::First, none, true, {}, 0},
        {"the first row of a failing walk", Kind::First, kFailsAtTheFourthRow, true, {1}, 0},
        {"the first row of nothing that runs", Kind::First, broken, false, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        StoreOperation op(db, kSite);
        std::vector<int> seen;
        const auto noBind = [](StoreOperation::Query&) {};
        bool result = false;
        switch (c.kind) {
            case Kind::All:
                result =
                    op.read(c.sql, noBind, [&](StoreOperation::Query& q) { seen.push_back(q.intValue(0)); });
                break;
            case Kind::FirstThree:
                result = op.read(c.sql, noBind, [&](StoreOperation::Query& q) {
                    seen.push_back(q.intValue(0));
                    return seen.size() < 3;
                });
                break;
            case Kind::First:
                result = op.readFirst(c.sql, noBind,
                                      [&](StoreOperation::Query& q) { seen.push_back(q.intValue(0)); });
                break;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("sql fail: ")), c.warnings);
    }
}

// One transaction around a write: what it returns, whether it committed, what is stored and what is
// logged, for each way it can end.
TEST_F(StoreOperationTest, InTransactionStoresAllOrWhatSucceededAndNeverOutsideATransaction) {
    struct Case {
        const char* name;
        BatchEnd end;
        std::vector<int> values;  // inserted in order; the write fails when any insert does
        bool result;
        bool committed;
        int stored;
        int warnings;
    } cases[] = {
        {"all succeed, keep what succeeded", BatchEnd::CommitSucceeded, {1, 2}, true, true, 2, 0},
        {"all succeed, all or nothing", BatchEnd::AllOrNothing, {1, 2}, true, true, 2, 0},
        {"one fails, keep what succeeded", BatchEnd::CommitSucceeded, {1, -1, 2}, false, true, 2, 1},
        {"one fails, all or nothing", BatchEnd::AllOrNothing, {1, -1, 2}, false, false, 0, 1},
        {"SQLite ends the transaction", BatchEnd::CommitSucceeded, {1, 9}, false, false, 0, 1},
        {"SQLite ends it, all or nothing", BatchEnd::AllOrNothing, {1, 9}, false, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db->exec("DELETE FROM t");
        log.clear();
        StoreOperation op(db, kSite);
        const bool result = op.inTransaction(c.end, [&] {
            bool ok = true;
            for (int v : c.values) {
                if (!op.run(QStringLiteral("INSERT INTO t(v) VALUES(:v)"), bindV(v))) ok = false;
            }
            return ok;
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(op.committed(), c.committed);
        EXPECT_FALSE(op.transactionOpen()) << "the transaction is over either way";
        EXPECT_EQ(rows("t"), c.stored);
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("sql fail: ")), c.warnings);
    }
}

TEST_F(StoreOperationTest, ATransactionThatCannotBeginRunsNothing) {
    StoreOperation outer(db, kSite);
    ASSERT_TRUE(outer.query().transaction());
    StoreOperation op(db, kSite);
    bool ran = false;
    EXPECT_FALSE(op.inTransaction(BatchEnd::CommitSucceeded, [&] { return ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(op.committed());
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("within a transaction")), 1);
    EXPECT_TRUE(outer.query().rollback());
}

// A commit that fails (a deferred foreign key) is rolled back and reported: nothing is stored and
// the connection is not left inside the transaction.
TEST_F(StoreOperationTest, ACommitThatFailsIsRolledBackAndReported) {
    for (BatchEnd end : {BatchEnd::CommitSucceeded, BatchEnd::AllOrNothing}) {
        log.clear();
        StoreOperation op(db, kSite);
        EXPECT_FALSE(op.inTransaction(end, [&] {
            return op.run(QStringLiteral("INSERT INTO t(v) VALUES(1)")) &&
                   op.run(QStringLiteral("INSERT INTO child(parent) VALUES(77)"));
        }));
        EXPECT_FALSE(op.committed());
        EXPECT_FALSE(op.transactionOpen());
        EXPECT_EQ(rows("t"), 0);
        EXPECT_EQ(rows("child"), 0);
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("FOREIGN KEY constraint failed")), 1);
    }
}

// A batch writes its items in order and goes on past an item that fails on its own; it stops at the
// item after which SQLite has ended the transaction, so no later item is stored outside it.
TEST_F(StoreOperationTest, ABatchStopsWhereSqliteEndedItsTransaction) {
    struct Case {
        const char* name;
        BatchEnd end;
        std::vector<int> items;
        std::vector<int> written;  // the items write() was called with
        bool result;
        int stored;
    } cases[] = {
        {"every item", BatchEnd::CommitSucceeded, {1, 2, 3}, {1, 2, 3}, true, 3},
        {"an item fails on its own", BatchEnd::CommitSucceeded, {1, -1, 3, 4}, {1, -1, 3, 4}, false, 3},
        {"an item fails, all or nothing", BatchEnd::AllOrNothing, {1, -1, 3, 4}, {1, -1, 3, 4}, false, 0},
        {"an item ends the transaction", BatchEnd::CommitSucceeded, {1, 2, 9, 4, 5}, {1, 2, 9}, false, 0},
        {"no items", BatchEnd::CommitSucceeded, {}, {}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db->exec("DELETE FROM t");
        StoreOperation op(db, kSite);
        std::vector<int> written;
        const bool result = op.batch(c.items, c.end, [&](int v) {
            written.push_back(v);
            return op.run(QStringLiteral("INSERT INTO t(v) VALUES(:v)"), bindV(v));
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(rows("t"), c.stored);
        EXPECT_FALSE(op.transactionOpen());
    }
}

// Built on a pool, an operation holds the engine mutex (when given one) for its whole life, on the
// calling thread's connection from the pool; without a mutex it takes no lock.
TEST_F(StoreOperationTest, APooledOperationHoldsTheEngineMutexForItsLife) {
    CP::ConnectionPool<SQLite::Database> pool(4, std::make_shared<Factory>(m_dir.filePath("pooled.db")));
    std::mutex engineMutex;
    const auto lockedElsewhere = [&] {
        bool locked = true;
        std::thread([&] {
            if (engineMutex.try_lock()) {
                locked = false;
                engineMutex.unlock();
            }
        }).join();
        return locked;
    };
    {
        StoreOperation op(&engineMutex, pool, kSite, StoreOperation::Access::Write);
        EXPECT_TRUE(lockedElsewhere());
        EXPECT_EQ(op.connection(), pool.getConnection()) << "the calling thread's connection";
        EXPECT_TRUE(op.run(QStringLiteral("PRAGMA key='p';")));
        EXPECT_TRUE(op.run(QStringLiteral("CREATE TABLE p(v)")));
    }
    EXPECT_FALSE(lockedElsewhere());
    {
        StoreOperation op(nullptr, pool, kSite, StoreOperation::Access::Read);
        EXPECT_FALSE(lockedElsewhere());
        EXPECT_TRUE(op.read(
            QStringLiteral("SELECT COUNT(*) FROM p"), [](StoreOperation::Query&) {},
            [](StoreOperation::Query& q) { EXPECT_EQ(q.intValue(0), 0); }));
    }
    EXPECT_EQ(pool.size(), 1u);
}

// Only a read passes the connection's read gate, and it says it is done once its statement is
// reset; a write passes none, with the engine mutex or without it, and neither does a read inside a
// write on the same thread.
TEST_F(StoreOperationTest, OnlyReadsPassTheReadGate) {
    using Access = StoreOperation::Access;
    CP::ConnectionPool<SQLite::Database> pool(4, std::make_shared<Factory>(m_dir.filePath("gated.db")));
    std::mutex engineMutex;
    int passed = 0, done = 0;
    bool statementOpenAtDone = false;
    const StoreOperation::Connection connection = pool.getConnection();
    ASSERT_TRUE(connection);
    connection->setReadGate([&] { ++passed; },
                            [&] {
                                ++done;
                                for (sqlite3_stmt* s = sqlite3_next_stmt(connection->handle(), nullptr); s;
                                     s = sqlite3_next_stmt(connection->handle(), s))
                                    statementOpenAtDone = statementOpenAtDone || sqlite3_stmt_busy(s);
                            });
    {
        StoreOperation op(&engineMutex, pool, kSite, Access::Write);
        EXPECT_TRUE(op.run(QStringLiteral("PRAGMA key='p';")));
        EXPECT_TRUE(op.run(QStringLiteral("CREATE TABLE p(v)")));
        StoreOperation inner(nullptr, pool, kSite, Access::Read);  // a merge's read inside its write
        EXPECT_TRUE(inner.run(QStringLiteral("SELECT COUNT(*) FROM p")));
    }
    EXPECT_EQ(passed, 0);
    {
        StoreOperation op(nullptr, pool, kSite, Access::Write);  // a write that takes no mutex
        EXPECT_TRUE(op.run(QStringLiteral("DELETE FROM p")));
    }
    EXPECT_EQ(passed, 0) << "a write waited at the read gate";
    {
        StoreOperation op(nullptr, pool, kSite, Access::Read);
        EXPECT_EQ(passed, 1);
        EXPECT_TRUE(op.run(QStringLiteral("SELECT COUNT(*) FROM p")));
        EXPECT_EQ(done, 0) << "the read is still in flight";
    }
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(statementOpenAtDone) << "done before the read's statement was reset";
}

}  // namespace
