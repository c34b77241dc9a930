// The SQL layer: SQLite::Database and KivSQLite::KivSqlQuery on real SQLCipher files.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "KivSqlCipherCppEngine/Database.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"

using KivSQLite::KivSqlQuery;

namespace {

class KivSqlQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        db = open();
        db->exec("PRAGMA key='k';");
        db->exec("PRAGMA journal_mode=WAL;");
        db->exec("CREATE TABLE t(a INTEGER, b TEXT, c BLOB, d REAL)");
    }
    std::shared_ptr<SQLite::Database> open(int busyMs = 0) {
        return std::make_shared<SQLite::Database>(path().toUtf8().constData(),
                                                  SQLite::OPEN_CREATE | SQLite::OPEN_READWRITE, busyMs);
    }
    QString path() const { return m_dir.filePath("q.db"); }

    QTemporaryDir m_dir;
    std::shared_ptr<SQLite::Database> db;
};

TEST_F(KivSqlQueryTest, ValuesKeepTheirStorageClassAndBits) {
    KivSqlQuery q(db);
    const QByteArray blob("\x00\x01\xff", 3);
    const QString textWithNul = QString::fromUtf8("a\0b'%1", 6);
    ASSERT_TRUE(q.prepare("INSERT INTO t VALUES(:a, :b, :c, 1.5)"));
    q.bindValue(":a", quint64(0xFFFFFFFFFFFFFFFFull));
    q.bindValue(":b", textWithNul);
    q.bindValue(":c", blob);
    ASSERT_TRUE(q.exec()) << q.lastError().toStdString();
    EXPECT_EQ(q.lastInsertId(), 1);

    ASSERT_TRUE(q.exec("SELECT a, b, c, d, NULL AS e FROM t"));
    ASSERT_TRUE(q.hasRow());
    EXPECT_EQ(q.value("a").type(), QVariant::LongLong);
    EXPECT_EQ(q.value("a").toULongLong(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(q.value("A").toLongLong(), -1) << "names are case-insensitive, bits are kept";
    EXPECT_EQ(q.value("b").toString(), textWithNul);
    EXPECT_EQ(q.value("c").toByteArray(), blob);
    EXPECT_EQ(q.value(3).toDouble(), 1.5);
    EXPECT_FALSE(q.value("e").isValid()) << "NULL reads as an invalid variant";
    EXPECT_FALSE(q.value("missing").isValid());
    EXPECT_FALSE(q.getNextRow());
    EXPECT_FALSE(q.hasRow());
}

TEST_F(KivSqlQueryTest, RepeatedNamesTakeOneValueAndUnboundIsNull) {
    KivSqlQuery q(db);
    q.prepare("INSERT INTO t(a, b) VALUES(:v, :v || :unbound)");
    q.bindValue(":v", 7);
    ASSERT_TRUE(q.exec());
    q.prepare("INSERT INTO t(a, b) VALUES(:v, :empty)");
    q.bindValue(":v", 8);
    q.bindValue(":empty", QString());
    ASSERT_TRUE(q.exec());
    ASSERT_TRUE(q.exec("SELECT a, b, b IS NULL AS bIsNull FROM t ORDER BY a"));
    EXPECT_EQ(q.value("a").toInt(), 7);
    EXPECT_EQ(q.value("bIsNull").toInt(), 1) << "7 || NULL is NULL: the unbound name was NULL";
    q.getNextRow();
    EXPECT_EQ(q.value("bIsNull").toInt(), 0) << "an empty QString is empty text, not NULL";
    EXPECT_EQ(q.value("b").toString(), QString(""));
}

TEST_F(KivSqlQueryTest, FailuresGiveAnErrorTextAndNeverCrash) {
    struct Case {
        const char* sql;
        const char* error;
    } cases[] = {
        {"SELECT * FROM nowhere", "no such table: nowhere"},
        {"SELEKT 1", "syntax error"},
        {"INSERT INTO t(zz) VALUES(1)", "no column named zz"},
    };
    for (const Case& c : cases) {
        KivSqlQuery q(db);
        EXPECT_FALSE(q.prepare(c.sql)) << c.sql;
        q.bindValue(":x", 1);  // binding on a failed statement is harmless
        EXPECT_FALSE(q.exec()) << c.sql;
        EXPECT_TRUE(q.lastError().contains(c.error)) << q.lastError().toStdString();
        EXPECT_FALSE(q.hasRow());
    }

    KivSqlQuery empty(nullptr);
    EXPECT_FALSE(empty.prepare("SELECT 1"));
    EXPECT_FALSE(empty.exec());
    EXPECT_FALSE(empty.exec("SELECT 1"));
    EXPECT_FALSE(empty.transaction());
    EXPECT_FALSE(empty.commit());
    EXPECT_FALSE(empty.getNextRow());
    EXPECT_FALSE(empty.value(0).isValid());
    EXPECT_EQ(empty.lastInsertId(), 0);
    EXPECT_FALSE(empty.lastError().isEmpty());
}

TEST_F(KivSqlQueryTest, CachedStatementsStartCleanAndAreNeverShared) {
    const QString insert = "INSERT INTO t(a, b) VALUES(:a, :b)";
    KivSqlQuery q(db);
    q.prepare(insert);
    q.bindValue(":a", 1);
    q.bindValue(":b", QString("one"));
    ASSERT_TRUE(q.exec());
    q.prepare(insert);  // from the cache: the old bindings must be gone
    q.bindValue(":a", 2);
    ASSERT_TRUE(q.exec());
    ASSERT_TRUE(q.exec("SELECT b IS NULL FROM t WHERE a=2"));
    EXPECT_EQ(q.value(0).toInt(), 1);

    // Two queries running the same text at once on one connection each get their own statement.
    const QString select = "SELECT a FROM t ORDER BY a";
    KivSqlQuery outer(db), inner(db);
    ASSERT_TRUE(outer.exec(select));
    int rows = 0;
    for (; outer.hasRow(); outer.getNextRow(), ++rows) {
        ASSERT_TRUE(inner.exec(select));
        EXPECT_EQ(inner.value(0).toInt(), 1);
    }
    EXPECT_EQ(rows, 2);
    // exec() again re-runs the statement from its start.
    ASSERT_TRUE(outer.exec());
    EXPECT_EQ(outer.value(0).toInt(), 1);
}

TEST_F(KivSqlQueryTest, TransactionsCommitAndRollBack) {
    KivSqlQuery q(db);
    ASSERT_TRUE(q.transaction());
    q.exec("INSERT INTO t(a) VALUES(1)");
    ASSERT_TRUE(q.rollback());
    ASSERT_TRUE(q.transaction());
    q.exec("INSERT INTO t(a) VALUES(2)");
    ASSERT_TRUE(q.commit());
    ASSERT_TRUE(q.exec("SELECT group_concat(a) FROM t"));
    EXPECT_EQ(q.value(0).toString(), QString("2"));
    EXPECT_FALSE(q.commit()) << "no transaction is open";
}

TEST_F(KivSqlQueryTest, ConstructorAndExecThrowStdExceptions) {
    EXPECT_THROW(SQLite::Database(m_dir.filePath("missing/dir/x.db").toUtf8().constData(),
                                  SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE),
                 std::exception);
    EXPECT_THROW(db->exec("NOT SQL"), std::exception);
    auto other = open();
    other->exec("PRAGMA key='wrong';");
    EXPECT_THROW(other->exec("SELECT count(*) FROM sqlite_master"), std::exception)
        << "a wrong key shows when the file is read";
}

using KivSqlQueryConcurrency = KivSqlQueryTest;

// BEGIN IMMEDIATE takes the write lock at the start and, with a busy time-out, waits for it.
TEST_F(KivSqlQueryConcurrency, ImmediateTransactionWaitsForTheWriteLock) {
    auto keyed = [this](int busyMs) {
        auto c = open(busyMs);
        c->exec("PRAGMA key='k';");
        c->exec("SELECT count(*) FROM sqlite_master");  // derive the key now, not under the lock
        return c;
    };
    auto holder = keyed(0);
    auto noWait = keyed(0);
    auto waiting = keyed(5000);
    holder->exec("BEGIN IMMEDIATE");

    KivSqlQuery failing(noWait);
    EXPECT_FALSE(failing.transaction()) << "without a time-out a held lock fails at once";
    EXPECT_TRUE(failing.lastError().contains("locked")) << failing.lastError().toStdString();

    std::atomic<bool> released{false};
    std::thread unlocker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
        holder->exec("COMMIT");
    });
    KivSqlQuery q(waiting);
    EXPECT_TRUE(q.transaction()) << q.lastError().toStdString();
    EXPECT_TRUE(released);
    EXPECT_TRUE(q.commit());
    unlocker.join();
}

}  // namespace
