// The SQL layer: SQLite::Database and KivSQLite::KivSqlQuery on real SQLCipher files.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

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
    EXPECT_EQ(q.value("a").userType(), static_cast<int>(QMetaType::LongLong));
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

// A step that fails after the first row ends the rows as their end would; the query records that
// it failed, until the next prepare or exec.
TEST_F(KivSqlQueryTest, AStepThatFailsAfterTheFirstRowIsRecorded) {
    const QString failsAtTheSecondRow = QStringLiteral(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<3) "
        "SELECT CASE WHEN x=2 THEN abs(-9223372036854775807-1) ELSE x END FROM c");
    KivSqlQuery q(db);
    ASSERT_TRUE(q.exec(failsAtTheSecondRow));
    EXPECT_FALSE(q.lastStepFailed());
    ASSERT_TRUE(q.hasRow());
    EXPECT_FALSE(q.getNextRow());
    EXPECT_TRUE(q.lastStepFailed());
    EXPECT_TRUE(q.lastError().contains("integer overflow")) << q.lastError().toStdString();
    ASSERT_TRUE(q.exec()) << "run again from its start";
    EXPECT_FALSE(q.lastStepFailed());
    EXPECT_FALSE(q.getNextRow());
    EXPECT_TRUE(q.lastStepFailed());
    q.prepare("SELECT 1");
    EXPECT_FALSE(q.lastStepFailed());
    // A statement that fails at its first step is recorded too; its end is not.
    EXPECT_FALSE(q.exec("SELECT abs(-9223372036854775807-1)"));
    EXPECT_TRUE(q.lastStepFailed());
    ASSERT_TRUE(q.exec("SELECT 1 UNION ALL SELECT 2"));
    while (q.getNextRow()) {
    }
    EXPECT_FALSE(q.lastStepFailed());
}

// Whether the connection is in a transaction, as SQLite tells it: RAISE(ROLLBACK) ends it.
TEST_F(KivSqlQueryTest, InTransactionFollowsSqlite) {
    KivSqlQuery q(db);
    EXPECT_FALSE(q.inTransaction());
    ASSERT_TRUE(
        q.exec("CREATE TRIGGER r BEFORE INSERT ON t WHEN NEW.a=9 BEGIN SELECT RAISE(ROLLBACK, 'no'); END"));
    ASSERT_TRUE(q.transaction());
    EXPECT_TRUE(q.inTransaction());
    EXPECT_TRUE(q.exec("INSERT INTO t(a) VALUES(1)"));
    EXPECT_FALSE(q.exec("INSERT INTO t(a) VALUES(9)"));
    EXPECT_FALSE(q.inTransaction());
    EXPECT_FALSE(q.commit());
    ASSERT_TRUE(q.exec("SELECT COUNT(*) FROM t"));
    EXPECT_EQ(q.value(0).toInt(), 0);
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

// The typed reads are value(i).toX() without the QVariant: the same result for every storage
// class, including the ones they leave to the QVariant conversion.
TEST_F(KivSqlQueryTest, TypedReadsEqualTheVariantConversions) {
    const char* const values[] = {
        "0",
        "1",
        "-1",
        "4294967297",
        "-4294967297",
        "9223372036854775807",
        "-9223372036854775808",
        "2.75",
        "-0.5",
        "'42'",
        "'-7'",
        "'text'",
        "''",
        "' 12 '",
        "'true'",
        "x'00ff10'",
        "x''",
        "NULL",
    };
    for (const char* v : values) {
        KivSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT %1 AS v").arg(QString::fromLatin1(v)))) << v;
        ASSERT_TRUE(q.hasRow());
        const QVariant variant = q.value(0);
        EXPECT_EQ(q.longLongValue(0), variant.toLongLong()) << v;
        EXPECT_EQ(q.uLongLongValue(0), variant.toULongLong()) << v;
        EXPECT_EQ(q.intValue(0), variant.toInt()) << v;
        EXPECT_EQ(q.uIntValue(0), variant.toUInt()) << v;
        EXPECT_EQ(q.boolValue(0), variant.toBool()) << v;
        EXPECT_EQ(q.stringValue(0), variant.toString()) << v;
        EXPECT_EQ(q.stringValue(0).isNull(), variant.toString().isNull()) << v;
        EXPECT_EQ(q.byteArrayValue(0), variant.toByteArray()) << v;
        EXPECT_EQ(q.byteArrayView(0), variant.toByteArray()) << v;
        EXPECT_EQ(q.byteArrayView(0).isNull(), variant.toByteArray().isNull()) << v;
    }
    // Outside a row or past the columns they give what an invalid QVariant gives.
    KivSqlQuery q(db);
    ASSERT_TRUE(q.exec("SELECT 5"));
    EXPECT_EQ(q.longLongValue(1), 0);
    EXPECT_EQ(q.longLongValue(-1), 0);
    EXPECT_TRUE(q.stringValue(3).isNull());
    q.getNextRow();
    EXPECT_EQ(q.intValue(0), 0) << "no current row";
}

TEST_F(KivSqlQueryTest, ColumnsAreFoundByNameAsSqliteNamesThem) {
    KivSqlQuery q(db);
    ASSERT_TRUE(
        q.exec(QString::fromUtf8("SELECT 1 AS id, 2 AS Name, 3 AS ID, 4 AS \"\xc3\x84pfel\", 5 AS x")));
    struct Case {
        const char* name;
        int column;
    } cases[] = {
        {"id", 0},   {"ID", 0},   {"iD", 0},  // a name that occurs twice is its first column
        {"name", 1}, {"NAME", 1}, {"x", 4},  {"X", 4}, {"missing", -1}, {"", -1},
    };
    // Looked up in an order that differs from the columns', and twice, so no lookup depends on
    // where the last one ended.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            EXPECT_EQ(q.columnIndex(QString::fromLatin1(c.name)), c.column) << c.name;
            EXPECT_EQ(q.value(QString::fromLatin1(c.name)).toInt(), c.column < 0 ? 0 : c.column + 1)
                << c.name;
        }
    }
    // Only ASCII letters are taken in either case, as SQLite does.
    EXPECT_EQ(q.columnIndex(QString::fromUtf8("\xc3\x84pfel")), 3);
    EXPECT_EQ(q.columnIndex(QString::fromUtf8("\xc3\xa4pfel")), -1);
}

TEST_F(KivSqlQueryTest, BoundTextOutlivesTheCallersStrings) {
    KivSqlQuery q(db);
    q.prepare("INSERT INTO t(a, b) VALUES(:a, :b)");
    q.bindValue(":b", QStringLiteral("first"));
    {
        QString temporary = QStringLiteral("second value, longer than the first");
        q.bindValue(":b", temporary);  // the later value wins; the caller's string then goes
        temporary.fill(QLatin1Char('z'));
    }
    q.bindValue("a", 1);  // a bare name means ":a"
    ASSERT_TRUE(q.exec()) << q.lastError().toStdString();
    q.prepare("INSERT INTO t(a, b) VALUES(:a, :b)");  // the same text again: bindings start empty
    q.bindValue(":a", 2);
    ASSERT_TRUE(q.exec());
    ASSERT_TRUE(q.exec("SELECT a, b FROM t ORDER BY a"));
    EXPECT_EQ(q.value("b").toString(), QStringLiteral("second value, longer than the first"));
    q.getNextRow();
    EXPECT_EQ(q.value("a").toInt(), 2);
    EXPECT_FALSE(q.value("b").isValid()) << "the earlier binding did not carry over";
    // Names that are not parameters of the text bind nothing and break nothing.
    KivSqlQuery other(db);
    other.prepare("SELECT :a + 1");
    other.bindValue("@a", 5);
    other.bindValue(":b", 5);
    other.bindValue("?1", 5);
    ASSERT_TRUE(other.exec());
    EXPECT_FALSE(other.value(0).isValid()) << "NULL + 1: :a stayed unbound";
}

// A cached statement that SQLite recompiles after a schema change shows its new columns, and a
// row mapping that kept positions for the old ones sees that they changed.
TEST_F(KivSqlQueryTest, ColumnLayoutFollowsTheStatement) {
    const QString select = "SELECT * FROM t";
    KivSqlQuery q(db);
    q.exec("INSERT INTO t(a) VALUES(1)");
    quint64 before = 0;
    for (int i = 0; i < 3; ++i) {  // compiled, cached, then taken from the cache
        ASSERT_TRUE(q.exec(select));
        if (i > 0) {
            EXPECT_EQ(q.columnLayout(), before) << "the same statement keeps its layout";
        }
        before = q.columnLayout();
        EXPECT_NE(before, 0u);
    }
    KivSqlQuery otherText(db);
    ASSERT_TRUE(otherText.exec("SELECT a FROM t"));
    EXPECT_NE(otherText.columnLayout(), before);

    ASSERT_TRUE(KivSqlQuery(db).exec("ALTER TABLE t ADD COLUMN e TEXT DEFAULT 'new'"));
    ASSERT_TRUE(q.exec(select));
    EXPECT_EQ(q.columnCount(), 5);
    EXPECT_EQ(q.value("e").toString(), QStringLiteral("new"));
    EXPECT_NE(q.columnLayout(), before);
    EXPECT_EQ(KivSqlQuery(nullptr).columnLayout(), 0u);
}

// A text prepared ahead is in the cache before its first use: that use compiles nothing (the
// connection holds the one statement, reset and unbound, before and after), runs it with its own
// bindings, and a text that does not compile is refused.
TEST_F(KivSqlQueryTest, TextsPreparedAheadAreTakenFromTheCacheAtTheirFirstUse) {
    const auto statements = [this] {
        int n = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db->handle(), nullptr); s;
             s = sqlite3_next_stmt(db->handle(), s))
            ++n;
        return n;
    };
    const QString select = "SELECT b FROM t WHERE a=:a";
    ASSERT_TRUE(KivSqlQuery(db).exec("INSERT INTO t(a, b) VALUES(1, 'one'), (2, 'two')"));
    ASSERT_EQ(statements(), 0) << "a text run once is not kept";
    // Prepared from a copy of its own (another buffer than the users' text), as the engine does.
    ASSERT_TRUE(db->prepareAhead(QString::fromLatin1(select.toLatin1())));
    EXPECT_TRUE(db->prepareAhead(select)) << "already there";
    EXPECT_EQ(statements(), 1);
    sqlite3_stmt* ahead = sqlite3_next_stmt(db->handle(), nullptr);
    for (int a : {2, 1}) {
        KivSqlQuery q(db);
        q.prepare(select);
        q.bindValue(":a", a);
        ASSERT_TRUE(q.exec());
        EXPECT_EQ(q.value("b").toString(), a == 1 ? QStringLiteral("one") : QStringLiteral("two"));
        EXPECT_EQ(statements(), 1) << "no second statement compiled";
        EXPECT_EQ(sqlite3_next_stmt(db->handle(), nullptr), ahead);
    }
    {
        KivSqlQuery q(db);  // a third copy of the text, after the first use took the users' one
        q.prepare(QString::fromLatin1(select.toLatin1()));
        q.bindValue(":a", 1);
        ASSERT_TRUE(q.exec());
        EXPECT_EQ(q.value("b").toString(), QStringLiteral("one"));
    }
    EXPECT_EQ(statements(), 1);
    EXPECT_FALSE(db->prepareAhead("SELECT nothing FROM nowhere"));
    EXPECT_EQ(statements(), 1);
}

// Texts with values written into them are run once each: they must all work, however many.
TEST_F(KivSqlQueryTest, ManyOneOffTextsAndRepeatedOnesBothWork) {
    KivSqlQuery q(db);
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT %1 + 1").arg(i))) << i;
        ASSERT_EQ(q.value(0).toInt(), i + 1);
        q.prepare(QStringLiteral("SELECT :v * 2"));
        q.bindValue(":v", i);
        ASSERT_TRUE(q.exec());
        ASSERT_EQ(q.value(0).toInt(), 2 * i);
    }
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
