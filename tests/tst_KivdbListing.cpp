// kivdb's demo and listing commands, run as a process: the demo on the default store, sessions,
// history and stats in text and JSON.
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

using KivdbDemo = KivdbTest;
using KivdbListing = KivdbTest;

// Reads the message count from the demo's "Store:" line: "(encrypted; 12 messages in 3
// conversations)" gives 12. Without such a line the result is -1, which cannot be taken for an
// empty store and fails the check for a count above 0.
int storedMessages(const QString& demoOutput) {
    const QRegularExpressionMatch m =
        QRegularExpression(
            QStringLiteral("Store: .*\\(encrypted; (\\d+) messages in (\\d+) conversations\\)"))
            .match(demoOutput);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Runs the demo twice on one data directory, compares the two printed counts, and then opens the
// store itself to confirm that the printed numbers are the stored ones.
TEST_F(KivdbDemo, RunsTwiceOnTheDefaultStoreAndShowsItGrowing) {
    // No --uid is passed, so the demo picks its default, and the store is expected under 10001.
    const QStringList args{QStringLiteral("--data-dir"), dataDir(), QStringLiteral("demo")};
    const ToolRun first = kivdb(args);
    ASSERT_EQ(first.code, 0) << first.all().toStdString();
    const ToolRun second = kivdb(args);
    ASSERT_EQ(second.code, 0) << second.all().toStdString();

    const QString demoStore = storePath(QStringLiteral("10001"));
    EXPECT_TRUE(first.out.contains(demoStore)) << "the demo says where the store is";
    EXPECT_TRUE(first.out.contains(QStringLiteral("marked pending")));
    const int before = storedMessages(first.out);
    const int after = storedMessages(second.out);
    EXPECT_GT(before, 0) << first.out.toStdString();
    // Holds only because the first run starts from an empty directory: if it leaves n messages,
    // the second must end with 2n.
    EXPECT_EQ(after, 2 * before) << "each run adds the same messages";

    // The tables: the conversation list and the last page, with both runs' sent and failed messages.
    EXPECT_TRUE(second.out.contains(QStringLiteral("conversation  type")));
    // Cutting off what comes before the last page keeps the same text in the conversation list out
    // of the counts below. Each run then adds one sent and one failed line.
    const QString lastPage = second.out.mid(second.out.indexOf(QStringLiteral("Last page")));
    EXPECT_EQ(lastPage.count(QStringLiteral("Yes, see you at three.")), 2) << second.out.toStdString();
    EXPECT_EQ(lastPage.count(QStringLiteral("! failed")), 2);
    // The passphrase must not appear in the normal output or in the error output of either run.
    EXPECT_FALSE(first.all().contains(kPassphrase) || second.all().contains(kPassphrase));

    const StoreReader store(demoStore, kPassphrase);
    EXPECT_EQ(store.rowCount("ChatMsg") + store.rowCount("BizChatMsg"), after);
    EXPECT_EQ(store.rowCount("BizChatMsg"), 2) << "one failed message per run, none left Loading";
    EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM BizChatMsg WHERE sentStatus=2").toInt(), 2);
    // Still three after two runs, so the second run updates the entries and does not add new ones.
    EXPECT_EQ(store.rowCount("Session"), 3);
    EXPECT_EQ(store.scalar("SELECT unreadCount FROM Session WHERE clusterID=20001").toInt(), 0)
        << "the answered conversation has nothing unread";
    EXPECT_EQ(store.scalar("SELECT unreadCount FROM Session WHERE clusterID=30001").toInt(), 4);
}

// Runs each listing command twice, once as text for the width and once with --json for the syntax.
// The conversation is one with pending messages, so lines of both kinds are measured.
TEST_F(KivdbListing, TextOutputFitsTheWidthAndJsonParses) {
    generate();
    quint64 id = 0;
    int type = 0, total = 0;
    conversationWithPending(id, type, total);
    const QString cluster = QString::number(id), clusterType = QString::number(type);
    const QVector<QStringList> commands = {
        {"sessions"},
        {"sessions", "--all"},
        {"history", cluster, "--type", clusterType, "--limit", "7"},
        {"history", cluster, "--type", clusterType, "--all"},
        {"stats"},
    };
    for (const QStringList& command : commands) {
        SCOPED_TRACE(command.join(' ').toStdString());
        const ToolRun text = tool(command);
        ASSERT_EQ(text.code, 0) << text.all().toStdString();
        const QStringList lines = text.out.split('\n', Qt::SkipEmptyParts);
        // Without a least number of lines, empty output would pass the width loop, which would
        // have nothing to check.
        EXPECT_GE(lines.size(), 3);
        // Counts code points and not QString units: a character outside the basic plane, as many
        // emoji are, takes two units in a QString but counts once here.
        for (const QString& line : lines) EXPECT_LE(line.toUcs4().size(), 100) << line.toStdString();
        const ToolRun json = tool(command + QStringList{"--json"});
        ASSERT_EQ(json.code, 0) << json.all().toStdString();
        EXPECT_FALSE(parsed(json.out).isNull());
    }
}

// Compares the list with and without --all. The short list must match the visible entries in
// number and in their flag, the full one must be in order, and its first entry is checked against
// the store field by field.
TEST_F(KivdbListing, SessionsListEveryEntryNewestFirst) {
    generate();
    const StoreReader store = reader();
    const int visible = store.scalar("SELECT COUNT(*) FROM Session WHERE isVisible=1").toInt();
    const QJsonArray shown = parsed(tool({"sessions", "--json"}).out).array();
    const QJsonArray all = parsed(tool({"sessions", "--all", "--json"}).out).array();
    EXPECT_EQ(shown.size(), visible);
    // The full list also holds the hidden entries, so it is compared with the number of generated
    // conversations and not with visible.
    EXPECT_EQ(all.size(), 12);
    // Equal times are allowed for neighbours; only an older entry before a newer one fails.
    for (int i = 1; i < all.size(); ++i)
        EXPECT_GE(all[i - 1].toObject()["msgTime"].toDouble(), all[i].toObject()["msgTime"].toDouble());
    for (const QJsonValue& entry : shown) EXPECT_TRUE(entry.toObject()["isVisible"].toBool());
    const QJsonObject first = all[0].toObject();
    // The id is read as a double and cast, because toInt gives 0 for a number beyond the range of
    // int.
    const QString where = QStringLiteral(" FROM Session WHERE clusterID=%1 AND clusterType=%2")
                              .arg(static_cast<qint64>(first["clusterID"].toDouble()))
                              .arg(first["clusterType"].toInt());
    EXPECT_EQ(first["msgContent"].toString(), store.scalar("SELECT msgContent" + where).toString());
    EXPECT_EQ(first["unreadCount"].toInt(), store.scalar("SELECT unreadCount" + where).toInt());
}

// Walks a conversation from its newest page to its oldest, handing nextBefore of each page to the
// next call until it is null. Together the pages must hold each message exactly once, as many as
// conversationWithPending counted.
TEST_F(KivdbListing, HistoryPagesCoverTheConversationOnceWithPendingMessagesMarked) {
    generate();
    quint64 id = 0;
    int type = 0, total = 0;
    conversationWithPending(id, type, total);
    const QStringList base{"history", QString::number(id), "--type", QString::number(type), "--json"};

    // Page by page with --before, as a host scrolls back.
    QSet<QString> seen;
    int pages = 0;
    // Starts at the largest value so that the first page, which has none before it, passes the
    // comparison.
    qint64 previousOldest = std::numeric_limits<qint64>::max();
    QStringList cursor;
    for (;;) {
        const QJsonObject page = parsed(tool(base + QStringList{"--limit", "25"} + cursor).out).object();
        const QJsonArray messages = page["messages"].toArray();
        ++pages;
        // Ends the test if the cursor stops moving, which would otherwise keep the loop running
        // forever.
        ASSERT_LT(pages, 1000);
        for (int i = 0; i < messages.size(); ++i) {
            const QJsonObject m = messages[i].toObject();
            EXPECT_EQ(static_cast<quint64>(m["clusterID"].toDouble()), id);
            const qint64 position = static_cast<qint64>(m["msgID"].toDouble());
            // Strictly less: if the page before began at position 500, nothing here may be at 500
            // or above. Messages that share a position must therefore not be split over two pages.
            EXPECT_LT(position, previousOldest) << "pages go back in time without overlap";
            if (i) {
                // Within a page the order is oldest first, and equal positions are allowed.
                EXPECT_GE(position, static_cast<qint64>(messages[i - 1].toObject()["msgID"].toDouble()));
            }
            // The key joins the local id with whether the message was sent, so that a sent and an
            // unsent message may have the same number: "1/7" and "0/7" are two messages.
            const QString key =
                QStringLiteral("%1/%2").arg(m["sentStatus"].toInt() == 1).arg(m["localID"].toDouble());
            EXPECT_FALSE(seen.contains(key)) << "message shown twice: " << key.toStdString();
            seen.insert(key);
        }
        // The first message is the oldest of its page. An empty page leaves the mark as it was.
        if (!messages.isEmpty())
            previousOldest = static_cast<qint64>(messages[0].toObject()["msgID"].toDouble());
        if (page["nextBefore"].isNull()) break;
        cursor = QStringList{"--before", QString::number(static_cast<qint64>(page["nextBefore"].toDouble()))};
    }
    // No key was seen twice, so an equal number means that none is missing. The next check makes
    // sure that more than one page was really needed.
    EXPECT_EQ(seen.size(), total);
    EXPECT_GT(pages, 1);

    // --all gives the same messages in one document, oldest first.
    const QJsonArray all =
        parsed(tool(base + QStringList{"--all", "--limit", "25"}).out).object()["messages"].toArray();
    // With --all the limit of 25 must not cut the result; the whole conversation comes back.
    EXPECT_EQ(all.size(), total);
    for (int i = 1; i < all.size(); ++i)
        EXPECT_LE(all[i - 1].toObject()["msgID"].toDouble(), all[i].toObject()["msgID"].toDouble());

    // In text the unsent messages carry their mark.
    const ToolRun text = tool({"history", QString::number(id), "--type", QString::number(type), "--all"});
    // An unsent message is shown either as pending or as failed, so the two marks together must
    // equal the conversation's rows in BizChatMsg.
    const int unsent =
        reader().scalar(QStringLiteral("SELECT COUNT(*) FROM BizChatMsg WHERE clusterID=%1").arg(id)).toInt();
    EXPECT_EQ(text.out.count(QStringLiteral("\u2026 pending")) + text.out.count(QStringLiteral("! failed")),
              unsent);
}

// Checks each count in the report against the store, then some tables against the fixed numbers
// that generate() produces.
TEST_F(KivdbListing, StatsCountsEveryTable) {
    generate();
    const QJsonObject stats = parsed(tool({"stats", "--json"}).out).object();
    const QJsonObject rows = stats["rows"].toObject();
    const StoreReader store = reader();
    qint64 total = 0;
    for (const QString& table : rows.keys()) {
        EXPECT_EQ(rows[table].toInt(), store.rowCount(table)) << table.toStdString();
        total += rows[table].toInt();
    }
    // The loop above would pass on a report that lists no tables at all, and these fixed counts
    // would not. The members are 3 groups of 4 each.
    EXPECT_EQ(rows["ChatMsg"].toInt(), 3000);
    EXPECT_EQ(rows["BizChatMsg"].toInt(), 9);
    EXPECT_EQ(rows["UserInfo"].toInt(), 12);
    EXPECT_EQ(rows["ClusterInfo"].toInt(), 3);
    EXPECT_EQ(rows["ClusterMember"].toInt(), 3 * 4);
    EXPECT_EQ(stats["totalRows"].toInt(), total);
    EXPECT_EQ(stats["tableVersions"].toArray().size(), 15);
    // A SQLite file consists of whole pages, so 2000 pages of 1024 bytes make 2048000 bytes. The
    // equality needs the pages to be in the main file already and not only in the write-ahead log.
    EXPECT_EQ(stats["pageCount"].toInt() * stats["pageSize"].toInt(), QFileInfo(storePath()).size());
}

}  // namespace
