// kivdb generate, run as a process: the same seed gives the same store, a data directory named
// with a place marker, conversation lists that look real, and a clean interruption.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <limits>

#include "EngineFixture.h"
#include "KivdbFixture.h"
#include "PageLog.h"

namespace {

using namespace KivdbSuite;

using KivdbGenerate = KivdbTest;
using KivdbInterrupt = KivdbTest;

// Generates and exports three stores in folders of their own and compares the exported text, not
// the store files. The third store, with another seed, is needed to show that the seed has an
// effect: a generator that ignored it would still make the first two equal.
TEST_F(KivdbGenerate, TheSameSeedGivesTheSameStore) {
    auto exportOf = [&](const QString& dir, const QString& seed) {
        const QStringList at{"--data-dir", dataDir() + dir, "--uid", kUid};
        const ToolRun made = kivdb(at + QStringList{"generate", "--conversations", "6", "--messages", "800",
                                                    "--groups", "2", "--members", "3", "--seed", seed});
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a lambda that returns a string.
        EXPECT_EQ(made.code, 0) << made.all().toStdString();
        return kivdb(at + QStringList{"export"}).out;
    };
    const QString a = exportOf("/a", "5"), b = exportOf("/b", "5"), c = exportOf("/c", "6");
    // Two failed exports would both be empty and so equal. The 800 messages and the rows of the
    // other tables must give more than 800 lines.
    EXPECT_GT(a.count('\n'), 800);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// A data directory whose name holds a place marker ("%1") names the store the engine made there,
// for the commands that write and for those that read.
TEST_F(KivdbGenerate, ADataDirectoryNamedWithAPlaceMarker) {
    // "%1" and "%2" are what QString::arg replaces. If the path became part of a pattern before
    // the uid was filled in, the uid would land inside the folder name, which is the path that the
    // last check of this test looks for.
    const QString dir = dataDir() + "/a%1b%2";
    const QStringList at{"--data-dir", dir, "--uid", kUid};
    const ToolRun made = kivdb(at + QStringList{"generate", "--conversations", "2", "--messages", "20"});
    EXPECT_EQ(made.code, 0) << made.all().toStdString();
    EXPECT_TRUE(QFileInfo::exists(dir + "/history/CH" + kUid + "S_3.0.db"));
    // The path is also printed, so the report has to keep the markers as they are.
    EXPECT_TRUE(made.out.contains(dir + "/history/CH" + kUid + "S_3.0.db")) << made.out.toStdString();
    for (const QStringList& command : {QStringList{"check"}, QStringList{"stats"}}) {
        const ToolRun run = kivdb(at + command);
        EXPECT_EQ(run.code, 0) << command.join(' ').toStdString() << ": " << run.all().toStdString();
    }
    const ToolRun backup = kivdb(at + QStringList{"backup", "--out", dataDir() + "/copy%1.db"});
    EXPECT_EQ(backup.code, 0) << backup.all().toStdString();
    EXPECT_TRUE(QFileInfo::exists(dataDir() + "/copy%1.db"));
    EXPECT_FALSE(QFileInfo::exists(dataDir() + "/a" + kUid + "b%2")) << "the marker was read as one";
}

// Checks the shape of the generated data with queries on the finished store. The seed is fixed, so
// the limits below meet the same data on each run.
TEST_F(KivdbGenerate, ConversationListsLookReal) {
    const ToolRun made = tool({"generate", "--conversations", "40", "--messages", "20000", "--seed", "3"});
    ASSERT_EQ(made.code, 0) << made.all().toStdString();
    const StoreReader store = reader();
    // No --pending is given here, so 20000 messages give 20000 / 1000 = 20 pending ones.
    const int pending = store.rowCount("BizChatMsg");
    EXPECT_EQ(pending, 20) << "the default is one in a thousand";
    EXPECT_LE(store.scalar("SELECT count(*) FROM (SELECT DISTINCT clusterID FROM BizChatMsg)").toInt(), 2)
        << "unsent messages gather in few conversations";
    EXPECT_GE(store.scalar("SELECT count(*) FROM Session WHERE msgSentStatus=1").toInt(), 38)
        << "most conversations end on a sent message";
    // The offset skips the 400 newest messages and takes the time of the next one. No unsent
    // message may be older, which places them all within about the newest 2% of 20000.
    const int recent = store.scalar("SELECT time FROM ChatMsg ORDER BY time DESC LIMIT 1 OFFSET 400").toInt();
    EXPECT_EQ(store.scalar("SELECT count(*) FROM BizChatMsg WHERE time < " + QString::number(recent)).toInt(),
              0)
        << "unsent messages are recent";
    EXPECT_GT(store.scalar("SELECT count(*) FROM BizChatMsg WHERE sentStatus=2").toInt(), pending / 2)
        << "most unsent ones have failed; only the newest are still being sent";

    quint64 id = 0;
    int type = 0, total = 0;
    conversationWithPending(id, type, total);
    // History joins both tables into one list. The limit of 300 leaves room for sent messages next
    // to the conversation's unsent ones, so both table names must appear.
    const ToolRun history =
        tool({"history", QString::number(id), "--type", QString::number(type), "--limit", "300"});
    EXPECT_EQ(history.code, 0);
    EXPECT_TRUE(history.out.contains("local id") && history.out.contains(" BizChatMsg ") &&
                history.out.contains(" ChatMsg "))
        << history.out.toStdString();
}

// Stops a run midway and checks that what is on disk agrees with itself: the number reported
// equals the rows stored, and the conversation entries match the messages written so far, not
// those that were planned.
TEST_F(KivdbInterrupt, GenerateStopsAtABatchWithTheConversationEntriesOfWhatItWrote) {
    // The number of messages is far more than can be written before the mark is reached, so the
    // interruption meets a run still at work.
    const QStringList args{"--data-dir",      dataDir(), "--uid",      kUid,      "generate",
                           "--conversations", "30",      "--messages", "50000000"};
    // Interrupted once a few batches are in the log (the schema alone writes less; the log restarts
    // at about 1 MB, the checkpoint's size with the store's 1 KB pages, so a larger mark is never met).
    const ToolRun run = interrupted(args, [&] { return QFileInfo(storePath() + "-wal").size() > 300000; });
    EXPECT_EQ(run.code, 130) << run.all().toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression("stopped after (\\d+) of (\\d+) messages").match(run.err);
    ASSERT_TRUE(m.hasMatch()) << run.err.toStdString();
    const StoreReader store = reader();
    // The reported number covers sent and pending messages together. A row stored but not counted,
    // or counted but not stored, breaks the equality.
    EXPECT_EQ(m.captured(1).toInt(), store.rowCount("ChatMsg") + store.rowCount("BizChatMsg"));
    EXPECT_GT(m.captured(1).toInt(), 0);
    // Counts conversations that have messages but no entry. Id and type are compared together,
    // since the pair identifies a conversation.
    EXPECT_EQ(
        store
            .scalar("SELECT count(*) FROM (SELECT DISTINCT clusterID, clusterType FROM ChatMsg) m WHERE NOT "
                    "EXISTS (SELECT 1 FROM Session s WHERE s.clusterID=m.clusterID AND "
                    "s.clusterType=m.clusterType)")
            .toInt(),
        0)
        << "every conversation written has its entry";
    // Messages of type 100 and above are left out when looking for the last one. For an entry
    // without any other message max() is NULL, the comparison is not true, and the entry is not
    // counted as wrong.
    EXPECT_EQ(
        store
            .scalar("SELECT count(*) FROM Session s WHERE msgID != (SELECT max(msgID) FROM ChatMsg c WHERE "
                    "c.clusterID=s.clusterID AND c.clusterType=s.clusterType AND c.type<100)")
            .toInt(),
        0)
        << "each entry shows the last message that was written";
    EXPECT_EQ(tool({"check"}).code, 0);
}

}  // namespace
