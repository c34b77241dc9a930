// Message search after crashes: a writer process that changes messages and searches is killed with
// SIGKILL at random moments (while the index is written by a search, the background worker or a
// rebuild); after the next init every answer equals the brute-force search over the store as it
// was left. The same store and index go through every round, so damage would accumulate and show.
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <random>

#include "EngineFixture.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "LogCapture.h"
#include "SearchOracle.h"

namespace {

using KivEngine::ClusterID;

class MessageSearchCrash : public EngineTest {
protected:
    // Starts the writer and kills it delayMs after its engine is up; true when it died of the kill.
    bool runAndKill(unsigned seed, int delayMs) {
        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KIV_DB_PASSPHRASE", kPassphrase);
        writer.setProcessEnvironment(env);
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(KIV_SEARCH_CRASH_WRITER, {dataDir(), QString::number(seed), QStringLiteral("100000")});
        if (!writer.waitForStarted(10000)) return false;
        while (!writer.canReadLine() && writer.state() == QProcess::Running) writer.waitForReadyRead(100);
        QThread::msleep(static_cast<unsigned long>(delayMs));
        const bool running = writer.state() == QProcess::Running;
        writer.kill();
        writer.waitForFinished(10000);
        return running && writer.exitStatus() == QProcess::CrashExit;
    }
};

TEST_F(MessageSearchCrash, EveryAnswerEqualsBruteForceAfterAKill) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const ClusterID conversation(7002, KivEngine::ClusterType_Class);
    const int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        stopEngine();
        // Early kills meet the first walk, later ones a busy writer.
        const int delay = std::uniform_int_distribution<int>(round == 0 ? 0 : 20, 600)(random);
        ASSERT_TRUE(runAndKill(seed + static_cast<unsigned>(round), delay)) << "round " << round;
        startEngine();
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        for (int q = 0; q < 12; ++q) {
            const QString query = SearchOracle::randomQuery(random);
            for (const ClusterID* scope : {static_cast<const ClusterID*>(nullptr), &conversation}) {
                std::vector<std::shared_ptr<KivEngine::ChatMsg>> out;
                ASSERT_TRUE(KivEngine::searchChatMsgs(query, out, -1, scope));
                std::vector<quint64> ids;
                for (const auto& msg : out) ids.push_back(msg->localID());
                ASSERT_EQ(ids, SearchOracle::search(rows, query, -1, scope))
                    << "round " << round << " query " << query.toStdString();
            }
        }
        std::printf("[figures] round %d: killed after %d ms, %zu messages\n", round, delay, rows.size());
    }
}

// A build from nothing of a large store writes the index without its log and unsynced, so a kill in
// the middle of it can leave the file torn: the file says so (the log is gone meanwhile), the next
// start replaces it and builds it again, and then every answer is the brute-force one and the file
// is whole, in the log's mode and of the usual layout.
TEST_F(MessageSearchCrash, KillDuringABuildWithoutTheLog) {
    stopEngine();
    ASSERT_TRUE(reader().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30000)\n"
        "INSERT INTO ChatMsg(msgID, clusterID, clusterType, talkerUID, type, time, isAtMe, content, "
        "isUndone, isDeleted, sentStatus)\n"
        "SELECT 30000+i, 7001+i%2, 3, 9, 1, 1700000000+i, 0, 'unlogged '||(i%29)||' build '||i, 0, 0, 1\n"
        "FROM n"));
    const QString index = QStringLiteral("%1/history/CH%2S_3.0_search.db").arg(dataDir()).arg(kUid);
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(index + suffix);
    // Entries written into the file itself with no log beside it: the file grows while there is no
    // log (an index in the log's mode grows only by checkpoints, with the log there).
    const auto withoutLog = [&] {
        return QFileInfo(index).size() > 256 * 1024 && !QFileInfo::exists(index + "-wal");
    };
    QProcess writer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KIV_DB_PASSPHRASE", kPassphrase);
    writer.setProcessEnvironment(env);
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(KIV_SEARCH_CRASH_WRITER, {dataDir(), QStringLiteral("7"), QStringLiteral("100000")});
    ASSERT_TRUE(writer.waitForStarted(10000));
    bool building = false;
    qint64 first = -1;  // the size first seen without a log
    for (int i = 0; i < 20000 && !building && writer.state() == QProcess::Running; ++i) {
        const qint64 size = QFileInfo(index).size();
        if (!withoutLog())
            first = -1;
        else if (first < 0)
            first = size;
        building = first >= 0 && size > first;
        if (!building) QThread::usleep(500);
    }
    writer.kill();
    writer.waitForFinished(10000);
    ASSERT_TRUE(building) << "the build never left the log";
    ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);
    ASSERT_TRUE(withoutLog()) << "killed after the build had ended";
    LogCapture log;
    startEngine();
    for (int i = 0; i < 3000 && !log.contains(QtInfoMsg, "search index in use"); ++i) QThread::msleep(20);
    ASSERT_TRUE(log.contains(QtInfoMsg, "search index in use"));
    EXPECT_TRUE(log.contains(QtWarningMsg, "search index replaced"));
    const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
    const ClusterID conversation(7002, KivEngine::ClusterType_Class);
    for (const char* query : {"unlogged 7 build", "build 29999", "unlogged", "build 4"}) {
        for (const ClusterID* scope : {static_cast<const ClusterID*>(nullptr), &conversation}) {
            std::vector<std::shared_ptr<KivEngine::ChatMsg>> out;
            ASSERT_TRUE(KivEngine::searchChatMsgs(QString::fromLatin1(query), out, -1, scope));
            std::vector<quint64> ids;
            for (const auto& msg : out) ids.push_back(msg->localID());
            EXPECT_EQ(ids, SearchOracle::search(rows, QString::fromLatin1(query), -1, scope)) << query;
        }
    }
    auto file =
        std::make_shared<SQLite::Database>(index.toUtf8().constData(), SQLite::OPEN_READONLY, 5000, nullptr);
    file->exec(indexKey());
    file->exec("PRAGMA cipher_page_size = 4096;");
    KivSQLite::KivSqlQuery q(file);
    ASSERT_TRUE(q.exec("PRAGMA quick_check") && q.hasRow());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("ok"));
    ASSERT_TRUE(q.exec("PRAGMA journal_mode") && q.hasRow());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("wal"));
    ASSERT_TRUE(q.exec("PRAGMA user_version") && q.hasRow());
    EXPECT_GT(q.intValue(0), 0);
}

}  // namespace
