// Message search after crashes: a writer process that changes messages and searches is killed with
// SIGKILL at random moments (while the index is written by a search, the background worker or a
// rebuild); after the next init every answer equals the brute-force search over the store as it
// was left. The same store and index go through every round, so damage would accumulate and show.
#include <QProcess>
#include <QThread>
#include <random>

#include "EngineFixture.h"
#include "KivDataBaseEngine/MessageSearch.h"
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

}  // namespace
