// The store key derived once: SQLCipher's own derivation reproduced (CipherKey.h), connections keyed
// with the raw key writing the same file the passphrase reads, and a wrong passphrase failing every
// connection as it always did.
#include <QProcess>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "EngineFixture.h"
#include "KivCommonEngine/ChatMsg.h"
#include "KivDataBaseEngine/DataBaseSettings.h"
#include "KivSqlCipherCppEngine/CipherKey.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "LogCapture.h"
#include "SqlcipherShell.h"

namespace {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;
using KivEngine::ClusterType_Single;
using StoreKeys = EngineTest;

QString keyLine(const QString& passphrase) {
    return QStringLiteral("PRAGMA key='%1';\n").arg(passphrase);
}

// The first error a statement on a connection keyed this way meets, or "" when it reads the store.
QString firstError(const QString& path, const std::string& keyStatement) {
    auto db = std::make_shared<SQLite::Database>(path.toUtf8().constData(), SQLite::OPEN_READWRITE);
    db->exec(keyStatement);
    KivSQLite::KivSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) ? QString() : q.lastError();
}

// The salt through a connection of its own, not yet keyed, as the engine reads it.
bool saltOf(const QString& path, SQLite::CipherSalt& salt) {
    SQLite::Database db(path.toUtf8().constData(), SQLite::OPEN_READONLY);
    return SQLite::readCipherSalt(db.handle(), salt);
}

std::string derivedKeyStatement(const QString& path, const QString& passphrase) {
    SQLite::CipherSalt salt{};
    SQLite::CipherKey key{};
    if (!saltOf(path, salt)) return "no salt";
    if (!SQLite::deriveCipherKey(passphrase.toUtf8(), salt, key)) return "no derivation";
    return SQLite::rawKeyStatement(key);
}

// The key derived here is the one SQLCipher derives: it reads a store the shell made with the
// passphrase, and one derived from another passphrase fails with the very error that passphrase gives.
TEST(CipherKey, DerivedKeyIsTheOneSqlCipherDerives) {
    QTemporaryDir dir;
    const QString path = dir.filePath("made-by-the-shell.db");
    sqlcipherShell(path, keyLine("right") + "CREATE TABLE t(a);\nINSERT INTO t VALUES(7);\n");
    const std::string statement = derivedKeyStatement(path, "right");
    ASSERT_EQ(statement.rfind("PRAGMA key = \"x'", 0), 0u) << "no key derived";
    EXPECT_EQ(statement.size(), std::string("PRAGMA key = \"x'';").size() + 64 + 1);
    EXPECT_EQ(firstError(path, statement), QString());
    const QString wrong = firstError(path, "PRAGMA key='wrong';");
    EXPECT_FALSE(wrong.isEmpty());
    EXPECT_EQ(firstError(path, derivedKeyStatement(path, "wrong")), wrong);
    SQLite::CipherSalt salt{};
    QFile empty(dir.filePath("empty.db"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    EXPECT_FALSE(saltOf(dir.filePath("empty.db"), salt));
    EXPECT_FALSE(SQLite::readCipherSalt(nullptr, salt));
}

// Every thread after the first is keyed with the raw key; what they write is a store the shell reads
// with the passphrase alone, byte for byte the format it always was.
TEST_F(StoreKeys, StoreWrittenByRawKeyedThreadsOpensWithThePassphrase) {
    const ClusterID conversation(7, ClusterType_Single);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto m = std::make_shared<ChatMsg>();
            m->setClusterID(conversation);
            m->setMsgID(20001 + t);
            m->setSentStatus(ChatMsg::Success);
            m->setContent(QStringLiteral("from thread %1").arg(t));
            ok[t] = engine->addChatMsg({m});
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
    stopEngine();
    EXPECT_EQ(
        sqlcipherShell(dbPath(), keyLine(kPassphrase) + "SELECT count(*) FROM ChatMsg WHERE content LIKE "
                                                        "'from thread %';\nPRAGMA integrity_check;\n"),
        QString("4\nok"));
    EXPECT_NE(sqlcipherShell(dbPath(), keyLine("wrong") + "SELECT count(*) FROM ChatMsg;\n"), QString("4"));
}

// A wrong passphrase fails the first connection and every later one with the same logged error, is
// never remembered in place of the right one, and the right passphrase then opens the store again.
TEST_F(StoreKeys, WrongPassphraseFailsEveryConnectionAsBefore) {
    stopEngine();
    KivEngine::setDataBasePassphrase(QStringLiteral("wrong"));
    engine = KivEngine::DataBaseEngine::instance();
    // Each read on a thread of its own, kept alive to the end so that no thread id (the pool's key)
    // comes back.
    std::atomic<bool> finish{false};
    std::vector<std::thread> threads;
    const auto snapTimeFrom = [&](QStringList* errors) {
        std::promise<void> done;
        threads.emplace_back([&] {
            {
                LogCapture log;
                quint64 time = 1;
                if (engine->querySnapTime(time)) errors->append(QStringLiteral("read"));
                for (const LogEntry& e : log.entries())
                    if (e.message.contains("sql fail: ")) errors->append(e.message);
            }
            done.set_value();
            while (!finish.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        done.get_future().wait();
    };
    QStringList wrong;
    snapTimeFrom(&wrong);
    snapTimeFrom(&wrong);
    ASSERT_EQ(wrong.size(), 2);
    EXPECT_EQ(wrong[0], wrong[1]);
    EXPECT_TRUE(wrong[0].contains("not a database")) << wrong[0].toStdString();
    KivEngine::setDataBasePassphrase(QString::fromLatin1(kPassphrase));
    QStringList right;
    snapTimeFrom(&right);
    finish.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(right, QStringList{QStringLiteral("read")});
}

}  // namespace
