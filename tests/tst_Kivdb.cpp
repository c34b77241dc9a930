// The kivdb tool, run as a process: the demo, the listing commands in text and JSON, check on
// sound, locked, damaged and altered stores, export, generate, salvage, read-only use that changes
// no byte, reading around damaged pages, clean interruption, and the command line itself.
// Each test works in its own temporary data directory; the passphrase goes through the
// environment (or a passphrase file), never the command line.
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
#include "PageLog.h"

namespace {

// Several tests search the tool's output for this text to show that it is not printed, so it must
// be long and unusual enough that normal output could not hold it by chance.
const QString kPassphrase = QStringLiteral("kivdb-test-passphrase-not-a-secret");
// The uid becomes part of the store's file name: 4242 gives CH4242S_3.0.db. Runs without --uid do
// not use it; the demo, for one, writes the store of uid 10001.
const QString kUid = QStringLiteral("4242");

// KIV_BINARY_DIR is a string literal set by the build and joined to the path at compile time, so
// the tests run the tool of their own build tree and not one found on PATH.
QString binary() {
    return QStringLiteral(KIV_BINARY_DIR "/tools/kivdb/kivdb");
}

// The code stays -1 for a run that timed out, did not start or was ended by a signal. No test
// expects -1, so such a run fails any comparison with an exit code.
struct ToolRun {
    int code = -1;
    QString out;
    QString err;
    QString all() const { return out + err; }
};

// Runs kivdb with the passphrase in KIV_DB_PASSPHRASE (none when empty) and standard input closed.
ToolRun kivdb(const QStringList& args, const QString& passphrase = kPassphrase) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both variables are taken out first, so the settings of whoever runs the tests cannot choose
    // another store or passphrase. An empty argument therefore leaves the passphrase unset, which
    // is not the same as setting it to an empty text.
    env.remove(QStringLiteral("KIV_DATA_DIR"));
    env.remove(QStringLiteral("KIV_DB_PASSPHRASE"));
    if (!passphrase.isEmpty()) env.insert(QStringLiteral("KIV_DB_PASSPHRASE"), passphrase);
    process.setProcessEnvironment(env);
    process.start(binary(), args);
    // If the tool reads standard input it gets end of file at once, instead of waiting for input
    // that does not come until the time limit.
    process.closeWriteChannel();
    ToolRun run;
    // The limit is 600000 ms, ten minutes, to leave room for the runs with 100000 messages. The
    // wait also gives false when the program could not be started, so a missing binary ends here
    // as well.
    if (!process.waitForFinished(600000)) {
        process.kill();
        // The second wait collects the killed process before the QProcess object is destroyed.
        process.waitForFinished();
        ADD_FAILURE() << "kivdb " << args.join(' ').toStdString() << " did not finish";
        return run;
    }
    // exitCode() means nothing after a crash, so anything but a normal exit is turned into -1.
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Bad JSON is recorded as a failure but does not stop the test, because a function that returns a
// value cannot use ASSERT. The caller goes on with a null document, whose object and array are
// empty, so its later checks may fail too. Only the first 300 characters are quoted, to keep the
// message readable.
QJsonDocument parsed(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError)
        << error.errorString().toStdString() << " in: " << text.left(300).toStdString();
    return doc;
}

// Each test gets a new fixture object and with it a new empty directory, which is removed when the
// object goes. The usual pattern is to make a store with generate(), run the tool as a separate
// process on it, and compare what it printed with what a StoreReader reads from the same file. The
// reader is the independent side: a count the tool reports is checked against SQL, not against
// another run of the tool.
class KivdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a build without the tool
        // reports skipped tests and not failed ones.
        if (!QFileInfo(binary()).isExecutable())
            GTEST_SKIP() << "kivdb is not built here (KIV_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(m_dir.isValid());
    }

    QString dataDir() const { return m_dir.path(); }
    // The two-argument form of arg() fills both markers in one pass. With two chained calls, a
    // "%1" inside the directory's name would be filled by the second call, and the path would name
    // another store. For /tmp/x and 4242 the result is /tmp/x/history/CH4242S_3.0.db.
    QString storePath(const QString& uid = kUid) const {
        return QStringLiteral("%1/history/CH%2S_3.0.db").arg(dataDir(), uid);
    }
    StoreReader reader(const QString& uid = kUid) const { return StoreReader(storePath(uid), kPassphrase); }

    // kivdb --data-dir <this test's directory> --uid 4242 args...
    ToolRun tool(const QStringList& args, const QString& passphrase = kPassphrase) const {
        // The options that choose the store come before the command, and the command's own options
        // follow it in args.
        return kivdb(
            QStringList{QStringLiteral("--data-dir"), dataDir(), QStringLiteral("--uid"), kUid} + args,
            passphrase);
    }

    // The numbers here are the ones other tests expect: 12 conversations, 3000 sent and 9 pending
    // messages, and 3 groups of 4 members, so 12 member rows. The fixed seed makes each test work
    // on the same content. The ASSERT ends only this helper when the tool fails; the calling test
    // still goes on to its next line.
    void generate(const QStringList& extra = {}) {
        const ToolRun run =
            tool(QStringList{QStringLiteral("generate"), QStringLiteral("--conversations"),
                             QStringLiteral("12"), QStringLiteral("--messages"), QStringLiteral("3000"),
                             QStringLiteral("--pending"), QStringLiteral("9"), QStringLiteral("--groups"),
                             QStringLiteral("3"), QStringLiteral("--members"), QStringLiteral("4"),
                             QStringLiteral("--seed"), QStringLiteral("7")} +
                 extra);
        ASSERT_EQ(run.code, 0) << run.all().toStdString();
    }

    // A conversation with pending or failed messages, and how many messages it has in all.
    void conversationWithPending(quint64& id, int& type, int& total) const {
        // The oldest row of BizChatMsg picks the conversation, so it has at least one unsent
        // message. Sent messages are in ChatMsg and unsent ones in BizChatMsg, so the total adds
        // both. Id and type together select the conversation, hence both are handed back and used
        // in the condition.
        const StoreReader store = reader();
        id = store.scalar("SELECT clusterID FROM BizChatMsg ORDER BY localID LIMIT 1").toULongLong();
        type = store.scalar("SELECT clusterType FROM BizChatMsg ORDER BY localID LIMIT 1").toInt();
        const QString where = QStringLiteral(" WHERE clusterID=%1 AND clusterType=%2").arg(id).arg(type);
        total = store.scalar("SELECT COUNT(*) FROM ChatMsg" + where).toInt() +
                store.scalar("SELECT COUNT(*) FROM BizChatMsg" + where).toInt();
    }

    QTemporaryDir m_dir;
};

using KivdbDemo = KivdbTest;
using KivdbListing = KivdbTest;
using KivdbCheck = KivdbTest;
using KivdbExport = KivdbTest;
using KivdbGenerate = KivdbTest;
using KivdbCommandLine = KivdbTest;

// Reads the first number of the demo's summary line: "(encrypted; 12 messages in 3 conversations)"
// gives 12. A missing line gives -1, which the test's check for more than 0 then rejects.
int storedMessages(const QString& demoOutput) {
    const QRegularExpressionMatch m =
        QRegularExpression(
            QStringLiteral("Store: .*\\(encrypted; (\\d+) messages in (\\d+) conversations\\)"))
            .match(demoOutput);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST_F(KivdbDemo, RunsTwiceOnTheDefaultStoreAndShowsItGrowing) {
    // No --uid is given on purpose: the demo has to choose its own store, and the path checked
    // below shows that it is the one of uid 10001.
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
    EXPECT_EQ(after, 2 * before) << "each run adds the same messages";

    // The tables: the conversation list and the last page, with both runs' sent and failed messages.
    EXPECT_TRUE(second.out.contains(QStringLiteral("conversation  type")));
    // The text is cut at the "Last page" heading so that the counts below see only the message
    // page. The conversation list printed before it can show the same last message and would raise
    // the count.
    const QString lastPage = second.out.mid(second.out.indexOf(QStringLiteral("Last page")));
    EXPECT_EQ(lastPage.count(QStringLiteral("Yes, see you at three.")), 2) << second.out.toStdString();
    EXPECT_EQ(lastPage.count(QStringLiteral("! failed")), 2);
    EXPECT_FALSE(first.all().contains(kPassphrase) || second.all().contains(kPassphrase));

    const StoreReader store(demoStore, kPassphrase);
    // The number in the printed summary covers both tables, so it is compared with their sum and
    // not with ChatMsg alone.
    EXPECT_EQ(store.rowCount("ChatMsg") + store.rowCount("BizChatMsg"), after);
    EXPECT_EQ(store.rowCount("BizChatMsg"), 2) << "one failed message per run, none left Loading";
    EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM BizChatMsg WHERE sentStatus=2").toInt(), 2);
    EXPECT_EQ(store.rowCount("Session"), 3);
    EXPECT_EQ(store.scalar("SELECT unreadCount FROM Session WHERE clusterID=20001").toInt(), 0)
        << "the answered conversation has nothing unread";
    EXPECT_EQ(store.scalar("SELECT unreadCount FROM Session WHERE clusterID=30001").toInt(), 4);
}

TEST_F(KivdbListing, TextOutputFitsTheWidthAndJsonParses) {
    generate();
    quint64 id = 0;
    int type = 0, total = 0;
    // The conversation with unsent messages is chosen so that the pending and failed marks are
    // part of the lines whose width is measured.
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
        EXPECT_GE(lines.size(), 3);
        // The width is counted in code points. QString::size() counts UTF-16 units, so an emoji
        // outside the basic plane would count as two and a line that fits could seem too long.
        for (const QString& line : lines) EXPECT_LE(line.toUcs4().size(), 100) << line.toStdString();
        // Here --json follows the command, while other tests put it before the command; the tool
        // has to take it in both places.
        const ToolRun json = tool(command + QStringList{"--json"});
        ASSERT_EQ(json.code, 0) << json.all().toStdString();
        EXPECT_FALSE(parsed(json.out).isNull());
    }
}

TEST_F(KivdbListing, SessionsListEveryEntryNewestFirst) {
    generate();
    const StoreReader store = reader();
    // The visible entries are counted with SQL, because generate() does not fix how many there
    // are. The full list is known: one entry for each of the 12 conversations.
    const int visible = store.scalar("SELECT COUNT(*) FROM Session WHERE isVisible=1").toInt();
    const QJsonArray shown = parsed(tool({"sessions", "--json"}).out).array();
    const QJsonArray all = parsed(tool({"sessions", "--all", "--json"}).out).array();
    EXPECT_EQ(shown.size(), visible);
    EXPECT_EQ(all.size(), 12);
    // Neighbours are compared, so the whole list is in order if each pair is. Equal times are
    // allowed, since two conversations may end at the same moment.
    for (int i = 1; i < all.size(); ++i)
        EXPECT_GE(all[i - 1].toObject()["msgTime"].toDouble(), all[i].toObject()["msgTime"].toDouble());
    for (const QJsonValue& entry : shown) EXPECT_TRUE(entry.toObject()["isVisible"].toBool());
    // One entry is followed back to its row. The list's own id and type build the condition, so a
    // list that paired an id with another conversation's text or unread count would fail here.
    const QJsonObject first = all[0].toObject();
    const QString where = QStringLiteral(" FROM Session WHERE clusterID=%1 AND clusterType=%2")
                              .arg(static_cast<qint64>(first["clusterID"].toDouble()))
                              .arg(first["clusterType"].toInt());
    EXPECT_EQ(first["msgContent"].toString(), store.scalar("SELECT msgContent" + where).toString());
    EXPECT_EQ(first["unreadCount"].toInt(), store.scalar("SELECT unreadCount" + where).toInt());
}

TEST_F(KivdbListing, HistoryPagesCoverTheConversationOnceWithPendingMessagesMarked) {
    generate();
    quint64 id = 0;
    int type = 0, total = 0;
    conversationWithPending(id, type, total);
    const QStringList base{"history", QString::number(id), "--type", QString::number(type), "--json"};

    // Page by page with --before, as a host scrolls back.
    QSet<QString> seen;
    int pages = 0;
    // Starting from the largest 64-bit value lets the messages of the first page pass the "older
    // than the previous page" check.
    qint64 previousOldest = std::numeric_limits<qint64>::max();
    // Empty for the first request, which gives the newest page. After that it holds --before with
    // the position the last page handed out.
    QStringList cursor;
    for (;;) {
        const QJsonObject page = parsed(tool(base + QStringList{"--limit", "25"} + cursor).out).object();
        const QJsonArray messages = page["messages"].toArray();
        ++pages;
        // Stops the test if the tool keeps handing out a next position for ever. At 25 messages a
        // page, a conversation of this store needs far fewer than 1000 pages.
        ASSERT_LT(pages, 1000);
        for (int i = 0; i < messages.size(); ++i) {
            const QJsonObject m = messages[i].toObject();
            EXPECT_EQ(static_cast<quint64>(m["clusterID"].toDouble()), id);
            const qint64 position = static_cast<qint64>(m["msgID"].toDouble());
            EXPECT_LT(position, previousOldest) << "pages go back in time without overlap";
            // Within a page the order is oldest first, and equal positions are allowed. Between
            // pages the check above is strict, so a message on the border of two pages cannot show
            // in both.
            if (i) {
                EXPECT_GE(position, static_cast<qint64>(messages[i - 1].toObject()["msgID"].toDouble()));
            }
            // The two tables count their local ids separately, so a sent and an unsent message can
            // both have local id 5. Adding whether the status is 1 keeps them apart: "1/5" is the
            // sent one and "0/5" the unsent one.
            const QString key =
                QStringLiteral("%1/%2").arg(m["sentStatus"].toInt() == 1).arg(m["localID"].toDouble());
            EXPECT_FALSE(seen.contains(key)) << "message shown twice: " << key.toStdString();
            seen.insert(key);
        }
        // The first message of a page is its oldest, and it becomes the bound for the next page.
        // An empty page has none, so the old bound stays.
        if (!messages.isEmpty())
            previousOldest = static_cast<qint64>(messages[0].toObject()["msgID"].toDouble());
        if (page["nextBefore"].isNull()) break;
        cursor = QStringList{"--before", QString::number(static_cast<qint64>(page["nextBefore"].toDouble()))};
    }
    // The count and the check for repeats work together: as many different messages as the
    // conversation has, with none shown twice, means that none is missing. More than one page
    // proves that the cursor was really used.
    EXPECT_EQ(seen.size(), total);
    EXPECT_GT(pages, 1);

    // --all gives the same messages in one document, oldest first.
    const QJsonArray all =
        parsed(tool(base + QStringList{"--all", "--limit", "25"}).out).object()["messages"].toArray();
    EXPECT_EQ(all.size(), total);
    for (int i = 1; i < all.size(); ++i)
        EXPECT_LE(all[i - 1].toObject()["msgID"].toDouble(), all[i].toObject()["msgID"].toDouble());

    // In text the unsent messages carry their mark.
    const ToolRun text = tool({"history", QString::number(id), "--type", QString::number(type), "--all"});
    // Each unsent message must carry exactly one of the two marks, so the pending and failed marks
    // in the text together have to equal the number of its rows in BizChatMsg.
    const int unsent =
        reader().scalar(QStringLiteral("SELECT COUNT(*) FROM BizChatMsg WHERE clusterID=%1").arg(id)).toInt();
    EXPECT_EQ(text.out.count(QStringLiteral("\u2026 pending")) + text.out.count(QStringLiteral("! failed")),
              unsent);
}

TEST_F(KivdbListing, StatsCountsEveryTable) {
    generate();
    const QJsonObject stats = parsed(tool({"stats", "--json"}).out).object();
    const QJsonObject rows = stats["rows"].toObject();
    const StoreReader store = reader();
    qint64 total = 0;
    for (const QString& table : rows.keys()) {
        // The loop follows the tables the tool names, so it cannot notice one that was left out.
        // The fixed counts below cover the main tables by name.
        EXPECT_EQ(rows[table].toInt(), store.rowCount(table)) << table.toStdString();
        total += rows[table].toInt();
    }
    EXPECT_EQ(rows["ChatMsg"].toInt(), 3000);
    EXPECT_EQ(rows["BizChatMsg"].toInt(), 9);
    EXPECT_EQ(rows["UserInfo"].toInt(), 12);
    EXPECT_EQ(rows["ClusterInfo"].toInt(), 3);
    EXPECT_EQ(rows["ClusterMember"].toInt(), 3 * 4);
    EXPECT_EQ(stats["totalRows"].toInt(), total);
    EXPECT_EQ(stats["tableVersions"].toArray().size(), 15);
    // Pages times page size equals the file's length only when the main file holds the whole
    // database. Pages that were still waiting in the -wal file would be counted by SQLite but not
    // be in this size.
    EXPECT_EQ(stats["pageCount"].toInt() * stats["pageSize"].toInt(), QFileInfo(storePath()).size());
}

// One way to change a store and what check must say about it. alter gets the path of a private
// copy. The exit code is 0 for a sound store, 1 for one that opens but has problems, and 2 for one
// that cannot be read as a store at all.
struct CheckCase {
    const char* name;
    std::function<void(const QString& path)> alter;
    QString passphrase;
    int exitCode;
    QString named;  // a text the output must hold
};

TEST_F(KivdbCheck, SoundLockedDamagedAndAlteredStores) {
    generate();
    const QString wrong = QStringLiteral("not-the-kivdb-test-passphrase");
    // Turns an SQL statement into an alter function. The pointer is captured by value, which is
    // enough because the statements are string literals and live as long as the program. An ASSERT
    // that fails inside ends only the alter function, and the case then goes on with the copy as
    // it is.
    auto sql = [](const char* statement) {
        return
            [statement](const QString& path) { ASSERT_TRUE(StoreReader(path, kPassphrase).exec(statement)); };
    };
    const CheckCase cases[] = {
        {"sound", [](const QString&) {}, kPassphrase, 0, "sound"},
        {"wrong passphrase", [](const QString&) {}, wrong, 2, "wrong passphrase"},
        {"page overwritten in the middle",
         [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             // Rounds the middle of the file down to a multiple of 1024 and goes 100 bytes
             // further: a size of 100000 gives 50000, then 49152, then 49252. The 64 bytes written
             // there end before the next multiple of 1024, so they damage one page only and leave
             // the first page, which is needed to open the store, alone.
             ASSERT_TRUE(file.seek(file.size() / 2 / 1024 * 1024 + 100));
             file.write(QByteArray(64, 'x'));
         },
         kPassphrase, 1, "integrity"},
        {"not a store",
         [](const QString& path) {
             // Truncating first replaces the whole store, so not even the first page can be
             // decrypted. That gives exit code 2, unlike the case above, where only a page in the
             // middle is lost.
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(QByteArray(8192, 'k'));
         },
         kPassphrase, 2, "cannot open"},
        {"missing file", [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); }, kPassphrase, 2,
         "no store"},
        {"index dropped", sql("DROP INDEX svrid_index"), kPassphrase, 1, "index svrid_index is missing"},
        {"column added", sql("ALTER TABLE Session ADD COLUMN color TEXT"), kPassphrase, 1,
         "table Session: column color is not one the engine creates"},
        {"table version behind", sql("UPDATE TableVersion SET Version=0 WHERE ID=4"), kPassphrase, 1,
         "TableVersion: id 4 is UserInfo version 0"},
    };
    const QString original = storePath();
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new copy, so the changes do not add up and the original stays
        // sound for the JSON check at the end. The copy keeps the file name because the tool finds
        // the store by the uid in it.
        QTemporaryDir copyDir;
        ASSERT_TRUE(QDir().mkpath(copyDir.path() + "/history"));
        const QString copy = copyDir.path() + "/history/" + QFileInfo(original).fileName();
        ASSERT_TRUE(QFile::copy(original, copy));
        c.alter(copy);
        const ToolRun run = kivdb({"--data-dir", copyDir.path(), "--uid", kUid, "check"}, c.passphrase);
        EXPECT_EQ(run.code, c.exitCode) << run.all().toStdString();
        EXPECT_TRUE(run.all().contains(c.named)) << run.all().toStdString();
        // Both texts are looked for in each case, because in the second one the wrong passphrase
        // is what the tool was given and might repeat in its error.
        EXPECT_FALSE(run.all().contains(kPassphrase) || run.all().contains(wrong))
            << "the passphrase is never shown";
        if (c.exitCode == 1) {
            EXPECT_TRUE(run.out.contains(QStringLiteral("problem")));
        }
    }
    const QJsonObject sound = parsed(tool({"check", "--json"}).out).object();
    EXPECT_TRUE(sound["sound"].toBool());
    EXPECT_TRUE(sound["problems"].toArray().isEmpty());
}

TEST_F(KivdbExport, HundredThousandMessagesGiveOneLinePerRow) {
    const ToolRun made =
        tool({"generate", "--conversations", "40", "--messages", "100000", "--pending", "50"});
    ASSERT_EQ(made.code, 0) << made.all().toStdString();
    const QString out = dataDir() + "/export.jsonl";
    const ToolRun run = tool({"export", "--out", out});
    ASSERT_EQ(run.code, 0) << run.all().toStdString();

    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QHash<QString, int> perTable;
    int lines = 0;
    // The file is read line by line and each line is parsed by itself, which is what makes the
    // format usable for exports of any size: no line may depend on another.
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++lines;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        ASSERT_TRUE(o.contains("table") && o["row"].isObject()) << line.toStdString();
        ++perTable[o["table"].toString()];
    }
    const StoreReader store = reader();
    int rows = 0;
    // A table without rows writes no line and so is not in this map, and a table the export forgot
    // would not be either. The comparison of the line count with the total of stats further down
    // closes that gap.
    for (const QString& table : perTable.keys()) {
        EXPECT_EQ(perTable[table], store.rowCount(table)) << table.toStdString();
        rows += store.rowCount(table);
    }
    EXPECT_EQ(perTable["ChatMsg"], 100000);
    EXPECT_EQ(perTable["BizChatMsg"], 50);
    EXPECT_EQ(lines, rows);
    EXPECT_TRUE(run.out.contains(QStringLiteral("exported %1 rows of %2 tables").arg(lines).arg(15)))
        << "the report counts what was written: " << run.out.toStdString();
    EXPECT_EQ(lines, parsed(tool({"stats", "--json"}).out).object()["totalRows"].toInt());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(out).constData(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds. The
    // messages are no longer encrypted in this file, so group and others must get no access,
    // whatever the umask is.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the clear-text export is readable by its owner only";
}

TEST_F(KivdbExport, ValuesKeepTheirTypes) {
    generate();
    // The row holds the two values that JSON handles badly: the largest 64-bit integer, which a
    // double cannot hold exactly, and a blob. The results are compared as text, since parsing them
    // could round the number and hide an error. The bytes 00 ff 10 are AP8Q in base64, and the
    // object around them tells a blob from a string.
    ASSERT_TRUE(reader().exec(
        "INSERT INTO UnknownMsg VALUES(NULL, 9223372036854775807, 1, 5, 1, 0, 0, 3, x'00ff10')"));
    const ToolRun run = tool({"export"});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    const QStringList lines = run.out.split('\n');
    // Finds a table's first line by its start, so it depends on "table" being the first key and on
    // there being no spaces. With no such line it gives an empty string, and the checks that
    // follow fail.
    auto firstOf = [&](const char* table) {
        for (const QString& line : lines)
            if (line.startsWith(QStringLiteral("{\"table\":\"%1\"").arg(QLatin1String(table)))) return line;
        return QString();
    };
    const QString line = firstOf("UnknownMsg");
    EXPECT_TRUE(line.contains(QStringLiteral("\"msgID\":9223372036854775807")))
        << "64-bit integers stay exact";
    EXPECT_TRUE(line.contains(QStringLiteral("\"msgData\":{\"base64\":\"AP8Q\"}"))) << line.toStdString();
    const QString message = firstOf("ChatMsg");
    EXPECT_TRUE(message.contains(QStringLiteral("\"pushContent\":null"))) << "NULL stays null";
}

TEST_F(KivdbGenerate, TheSameSeedGivesTheSameStore) {
    // The exports are compared and not the store files: SQLCipher gives each new database a random
    // salt, so two files with equal content differ in nearly every byte.
    auto exportOf = [&](const QString& dir, const QString& seed) {
        const QStringList at{"--data-dir", dataDir() + dir, "--uid", kUid};
        const ToolRun made = kivdb(at + QStringList{"generate", "--conversations", "6", "--messages", "800",
                                                    "--groups", "2", "--members", "3", "--seed", seed});
        EXPECT_EQ(made.code, 0) << made.all().toStdString();
        return kivdb(at + QStringList{"export"}).out;
    };
    const QString a = exportOf("/a", "5"), b = exportOf("/b", "5"), c = exportOf("/c", "6");
    // Without this check two failed runs with empty output would count as equal. The 800 messages
    // give 800 lines, and the rows of the other tables make it more. Equal exports from two
    // directories also mean that no row may depend on the path or on the time of the run.
    EXPECT_GT(a.count('\n'), 800);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// A data directory whose name holds a place marker ("%1") names the store the engine made there,
// for the commands that write and for those that read.
TEST_F(KivdbGenerate, ADataDirectoryNamedWithAPlaceMarker) {
    const QString dir = dataDir() + "/a%1b%2";
    const QStringList at{"--data-dir", dir, "--uid", kUid};
    const ToolRun made = kivdb(at + QStringList{"generate", "--conversations", "2", "--messages", "20"});
    EXPECT_EQ(made.code, 0) << made.all().toStdString();
    EXPECT_TRUE(QFileInfo::exists(dir + "/history/CH" + kUid + "S_3.0.db"));
    EXPECT_TRUE(made.out.contains(dir + "/history/CH" + kUid + "S_3.0.db")) << made.out.toStdString();
    for (const QStringList& command : {QStringList{"check"}, QStringList{"stats"}}) {
        const ToolRun run = kivdb(at + command);
        EXPECT_EQ(run.code, 0) << command.join(' ').toStdString() << ": " << run.all().toStdString();
    }
    // The backup's target also has a marker in its name, so paths given as options are covered as
    // well as the data directory.
    const ToolRun backup = kivdb(at + QStringList{"backup", "--out", dataDir() + "/copy%1.db"});
    EXPECT_EQ(backup.code, 0) << backup.all().toStdString();
    EXPECT_TRUE(QFileInfo::exists(dataDir() + "/copy%1.db"));
    // This is the folder that would appear if the uid were filled into the first marker found:
    // "a%1b%2" would become "a4242b%2".
    EXPECT_FALSE(QFileInfo::exists(dataDir() + "/a" + kUid + "b%2")) << "the marker was read as one";
}

TEST_F(KivdbCommandLine, ReadOnlyCommandsOnAMissingStoreCreateNothing) {
    const QString absent = dataDir() + "/absent";
    const QString out = dataDir() + "/out.jsonl";
    const QVector<QStringList> commands = {
        {"sessions"}, {"history", "20001"},     {"stats"},
        {"check"},    {"export", "--out", out}, {"sessions", "--json"},
    };
    // Two situations are tried: a data directory that does not exist, and one that exists but is
    // empty. The first must not be created, and the second must stay empty.
    for (const QString& dir : {absent, dataDir()}) {
        for (const QStringList& command : commands) {
            SCOPED_TRACE((dir + " " + command.join(' ')).toStdString());
            const ToolRun run = kivdb(QStringList{"--data-dir", dir} + command);
            EXPECT_EQ(run.code, 2) << run.all().toStdString();
            EXPECT_TRUE(run.err.contains(QStringLiteral("no store at"))) << run.err.toStdString();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(absent));
    // Hidden entries are listed too, so a lock or temporary file left behind would show. The
    // export's target lies in this directory, so the check also proves that no empty output file
    // was made before the store was looked for.
    EXPECT_TRUE(QDir(dataDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(KivdbCommandLine, PassphraseComesFromAFileOrTheEnvironmentNeverTheCommandLine) {
    generate();
    const QString file = dataDir() + "/passphrase";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file ends with a newline, as an editor would leave it. The tool has to drop it, or the
    // key would differ and the store would not open.
    f.write(kPassphrase.toUtf8() + "\n");
    f.close();
    // The empty second argument leaves KIV_DB_PASSPHRASE unset, so a success can only come from
    // the file.
    const ToolRun fromFile = tool({"sessions", "--passphrase-file", file}, QString());
    EXPECT_EQ(fromFile.code, 0) << fromFile.all().toStdString();

    const ToolRun onLine = tool({"sessions", "--passphrase=" + kPassphrase}, QString());
    EXPECT_EQ(onLine.code, 64);
    EXPECT_TRUE(onLine.err.contains(QStringLiteral("never taken on the command line")));
    // The refusal must not repeat the option with its value, since error output often ends up in
    // logs.
    EXPECT_FALSE(onLine.all().contains(kPassphrase));

    const ToolRun none = tool({"sessions"}, QString());
    EXPECT_EQ(none.code, 2) << "without the passphrase the encrypted store is not found";
    EXPECT_TRUE(none.err.contains(QStringLiteral("encrypted stores")));
}

TEST_F(KivdbCommandLine, HelpForTheToolAndEveryCommandWithAnExample) {
    const ToolRun help = kivdb({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* command : {"demo", "sessions", "history", "stats", "check", "export", "generate"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(help.out.contains(QString::fromLatin1(command)));
        const ToolRun own = kivdb({command, "--help"});
        EXPECT_EQ(own.code, 0);
        EXPECT_TRUE(own.out.startsWith(QStringLiteral("Usage: kivdb ") + command)) << own.out.toStdString();
        EXPECT_TRUE(own.out.contains(QStringLiteral("Example:\n  ")));
    }
    // Each of these is a mistake in the command line itself and must give 64. That keeps them
    // apart from 2, which means that the command was understood but the store could not be read.
    struct {
        QStringList args;
        const char* message;
    } const wrong[] = {
        {{"frobnicate"}, "unknown command"},
        {{"sessions", "--limit", "3"}, "unknown option --limit"},
        {{"history"}, "needs one CLUSTER_ID"},
        {{"history", "12", "--limit", "zero"}, "--limit"},
        {{"generate", "--conversations", "3"}, "--messages"},
        {{"--uid", "-5", "stats"}, "--uid"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolRun run = kivdb(QStringList{"--data-dir", dataDir()} + c.args);
        EXPECT_EQ(run.code, 64);
        EXPECT_TRUE(run.err.contains(QString::fromLatin1(c.message))) << run.err.toStdString();
    }
}

// --- Reading a store without changing it ----------------------------------------------------

// Every file of a folder: name, bytes (as a digest) and modification time.
QMap<QString, QString> folderState(const QString& dir) {
    QMap<QString, QString> state;
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        QFile file(info.filePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        struct stat st {};
        ::stat(QFile::encodeName(info.filePath()).constData(), &st);
        // The digest shows a changed byte, and the time in nanoseconds shows a write that put the
        // same bytes back. The access time is left out, because reading the file, as this function
        // does itself, may change it.
        state[info.fileName()] =
            QString::fromLatin1(
                QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()) +
            QStringLiteral(" mtime %1.%2").arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec);
    }
    return state;
}

// Puts one file on each line, so that a failure message shows which file of the folder differs
// before and after.
QString describe(const QMap<QString, QString>& state) {
    QStringList lines;
    for (auto it = state.begin(); it != state.end(); ++it) lines << it.key() + " " + it.value();
    return lines.join('\n');
}

using KivdbReadOnly = KivdbTest;

// The read-only commands on copies of a store as a support engineer gets them: the file alone, and
// the file with the -wal (holding frames not yet checkpointed) and -shm of a host that was still
// running, with one table behind this build's version. Not one byte of the folder may change.
TEST_F(KivdbReadOnly, EveryReadCommandLeavesTheFolderByteForByte) {
    generate();
    const QString fileName = QFileInfo(storePath()).fileName();
    {
        // The host's last writes sit in the WAL while it runs: copy the folder then.
        StoreReader host(storePath(), kPassphrase);
        // The changes are made through an open connection and stay in the -wal file while it is
        // open. When the last connection closes, SQLite moves them into the main file and deletes
        // the -wal. So the copy with the -wal has to be made inside this block, and the copy of
        // the file alone after it, when that file holds everything.
        ASSERT_TRUE(host.exec("UPDATE TableVersion SET Version=0 WHERE ID=2"));
        ASSERT_TRUE(host.exec("UPDATE Session SET unreadCount=7"));
        // Makes sure that the copy really tests what it is for: with an empty -wal the later check
        // of its rows would prove nothing.
        ASSERT_TRUE(QFileInfo(storePath() + "-wal").size() > 0);
        ASSERT_TRUE(QDir().mkpath(dataDir() + "/withWal/history"));
        for (const char* suffix : {"", "-wal", "-shm"})
            ASSERT_TRUE(QFile::copy(storePath() + suffix,
                                    dataDir() + "/withWal/history/" + fileName + QLatin1String(suffix)));
    }
    ASSERT_TRUE(QDir().mkpath(dataDir() + "/alone/history"));
    ASSERT_TRUE(QFile::copy(storePath(), dataDir() + "/alone/history/" + fileName));

    quint64 id = 0;
    int type = 0, total = 0;
    conversationWithPending(id, type, total);
    const QString out = dataDir() + "/export.jsonl";
    const QVector<QStringList> commands = {
        {"sessions"},
        {"sessions", "--all", "--json"},
        {"history", QString::number(id)},
        {"history", QString::number(id), "--all", "--json"},
        {"stats"},
        {"check"},
        {"check", "--json"},
        {"export", "--out", out},
        {"export"},
        {"info"},
        {"info", "--check", "--json"},
        {"search", "the", "--count"},
    };
    for (const QString& copy : {QStringLiteral("/alone"), QStringLiteral("/withWal")}) {
        const QString history = dataDir() + copy + "/history";
        // The state is taken once for each copy and every command is compared with it, so a change
        // by an earlier command cannot become the new starting point.
        const QMap<QString, QString> before = folderState(history);
        for (const QStringList& command : commands) {
            SCOPED_TRACE((copy + " " + command.join(' ')).toStdString());
            const ToolRun run = kivdb(QStringList{"--data-dir", dataDir() + copy, "--uid", kUid} + command);
            // Table 2 was set back to version 0, which check reports as a problem with code 1. The
            // commands that do not check must still succeed on such a store.
            EXPECT_TRUE(run.code == 0 ||
                        (run.code == 1 && (command.contains("check") || command.contains("--check"))))
                << run.all().toStdString();
            const QMap<QString, QString> after = folderState(history);
            EXPECT_EQ(before, after) << "before:\n"
                                     << describe(before).toStdString() << "\nafter:\n"
                                     << describe(after).toStdString();
            if (copy == "/withWal" && command.front() == "sessions") {
                // The notice about the old version goes to standard error. Standard output then
                // holds nothing but the JSON, which the next lines depend on when they parse it.
                EXPECT_TRUE(run.err.contains("Session 0 (this build: 1)")) << run.err.toStdString();
                EXPECT_TRUE(run.err.contains("nothing is migrated"));
                if (command.contains("--json")) {
                    const QJsonArray list = parsed(run.out).array();
                    ASSERT_FALSE(list.isEmpty());
                    // The value 7 was written only to the -wal of the copied host. A reader that
                    // opened the main file and ignored the -wal, which is an easy way to leave a
                    // folder unchanged, would show the older count.
                    EXPECT_EQ(list.first().toObject()["unreadCount"].toInt(), 7) << "the WAL's rows are read";
                }
            }
        }
    }
}

TEST_F(KivdbReadOnly, EmptyFilesAndFilesWithoutTheStoresTablesAreNotStores) {
    ASSERT_TRUE(QDir().mkpath(dataDir() + "/history"));
    const QString path = storePath();
    struct {
        const char* name;
        std::function<void()> make;
        QString passphrase;
    } const cases[] = {
        {"0-byte file",
         [&] {
             QFile f(path);
             // Opening for writing is enough to create the file. SQLite takes a file of 0 bytes
             // for a new, empty database and opens it without an error, so the tool has to refuse
             // it by its own check.
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         },
         kPassphrase},
        {"a database of something else",
         [&] {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
             // The database gets the right passphrase, so it opens and decrypts well. Only the
             // absence of the store's tables can tell the tool that it is something else. The
             // passphrase can stand between quotes here because it holds no quote itself.
             const QByteArray sql = "PRAGMA key='" + kPassphrase.toUtf8() +
                                    "'; CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);";
             EXPECT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(db);
         },
         kPassphrase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before; in the first case there is none and the result does
        // not matter.
        QFile::remove(path);
        c.make();
        const QMap<QString, QString> before = folderState(dataDir() + "/history");
        for (const QStringList& command : {QStringList{"sessions"}, QStringList{"history", "5"},
                                           QStringList{"stats"}, QStringList{"check"}, QStringList{"export"},
                                           QStringList{"salvage", "--out", dataDir() + "/salvaged"}}) {
            SCOPED_TRACE(command.join(' ').toStdString());
            const ToolRun run = tool(command, c.passphrase);
            EXPECT_EQ(run.code, 2) << run.all().toStdString();
            EXPECT_TRUE(run.err.contains("is not a store")) << run.err.toStdString();
            EXPECT_EQ(folderState(dataDir() + "/history"), before);
        }
        // Salvage must look at the source before it creates its result, so a refused source leaves
        // no new store behind.
        EXPECT_FALSE(QFileInfo::exists(dataDir() + "/salvaged/history/" + QFileInfo(path).fileName()));
    }
}

// --- Reading around damaged pages ------------------------------------------------------------

// The pages a statement reads beyond the schema, in a fresh connection (an empty page cache).
QList<qint64> pagesReadBy(const QString& path, const QString& sql, int& pageSize) {
    return PageLog::pagesReadBy(path, kPassphrase, sql, pageSize);
}

using KivdbDamage = KivdbTest;

// One page, ten pages of the message table, and the root page of its unique index: export and
// salvage keep every row outside the reported unreadable ranges, exactly as stored, and report
// the rest; the salvaged store is sound; the damaged one is never modified.
TEST_F(KivdbDamage, ExportAndSalvageKeepEveryRowOutsideTheDamage) {
    generate();
    int pageSize = 0;
    // NOT INDEXED makes SQLite walk the table itself. An index that covers the query could
    // otherwise be read instead, and the pages damaged below would not be the table's.
    const QList<qint64> tablePages = pagesReadBy(storePath(), "SELECT * FROM ChatMsg NOT INDEXED", pageSize);
    // The cases use positions up to 39 in the list that remains once the root is taken out. More
    // than 40 pages here leave at least 40 there, so every position exists.
    ASSERT_GT(tablePages.size(), 40);
    const StoreReader original = reader();
    const qint64 rootOfTable =
        original.scalar("SELECT rootpage FROM sqlite_master WHERE name='ChatMsg'").toLongLong();
    const qint64 rootOfIndex =
        original.scalar("SELECT rootpage FROM sqlite_master WHERE name='svrid_index'").toLongLong();
    const int messages = original.rowCount("ChatMsg");
    // If the highest local id equals the number of rows, the ids run from 1 without gaps. The test
    // needs that: salvage counts losses by ranges of ids, and only without gaps is the number of
    // ids in a range the number of rows lost.
    ASSERT_EQ(original.scalar("SELECT max(localID) FROM ChatMsg").toInt(), messages) << "dense local ids";
    // The root page is taken out because the rest of the table is reached through it. Damage there
    // would lose all rows instead of the few this test is about.
    QList<qint64> leaves = tablePages;
    leaves.removeAll(rootOfTable);
    // Every message as stored, to compare what comes back.
    QHash<qint64, QString> stored;
    {
        // The rows are kept as text under their local id. A NULL and an empty text look the same
        // in this form, so the comparison below does not tell them apart.
        KivSQLite::KivSqlQuery q(original.connection());
        ASSERT_TRUE(q.exec("SELECT localID, msgID, content, extra FROM ChatMsg"));
        for (bool row = q.hasRow(); row; row = q.getNextRow())
            stored[q.value(0).toLongLong()] =
                q.value(1).toString() + "|" + q.value(2).toString() + "|" + q.value(3).toString();
    }
    // rowsLost drives the expected results. The root of the index holds no message data, so its
    // damage loses no row: stats, export and salvage end with 0 there and only check gives 1.
    struct {
        const char* name;
        QList<qint64> pages;
        bool rowsLost;
    } const cases[] = {
        {"one page of ChatMsg", {leaves[leaves.size() / 2]}, true},
        {"ten pages of ChatMsg",
         {leaves[3], leaves[7], leaves[11], leaves[15], leaves[19], leaves[23], leaves[27], leaves[31],
          leaves[35], leaves[39]},
         true},
        {"root page of svrid_index", {rootOfIndex}, false},
    };
    const QString fileName = QFileInfo(storePath()).fileName();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        ASSERT_TRUE(QDir().mkpath(work.path() + "/damaged/history"));
        const QString damaged = work.path() + "/damaged/history/" + fileName;
        ASSERT_TRUE(QFile::copy(storePath(), damaged));
        PageLog::damagePages(damaged, c.pages, pageSize, 42);
        const QMap<QString, QString> before = folderState(work.path() + "/damaged/history");
        const QStringList at{"--data-dir", work.path() + "/damaged", "--uid", kUid};

        const ToolRun stats = kivdb(at + QStringList{"stats"});
        EXPECT_EQ(stats.code, c.rowsLost ? 1 : 0) << stats.all().toStdString();
        if (c.rowsLost) {
            EXPECT_TRUE(stats.err.contains("cannot read table ChatMsg")) << stats.err.toStdString();
        }
        const ToolRun check = kivdb(at + QStringList{"check"});
        EXPECT_EQ(check.code, 1);
        EXPECT_TRUE(check.out.contains("NOT sound")) << check.out.toStdString();
        EXPECT_TRUE(check.out.contains(c.rowsLost ? "tables that cannot be read whole: ChatMsg"
                                                  : "damaged indexes: svrid_index"))
            << check.out.toStdString();

        const QString exportFile = work.path() + "/export.jsonl";
        const ToolRun exported = kivdb(at + QStringList{"--json", "export", "--out", exportFile});
        EXPECT_EQ(exported.code, c.rowsLost ? 1 : 0) << exported.all().toStdString();
        const QJsonObject exportReport = parsed(exported.out).object();
        const ToolRun salvaged = kivdb(at + QStringList{"--json", "salvage", "--out", work.path() + "/new"});
        EXPECT_EQ(salvaged.code, c.rowsLost ? 1 : 0) << salvaged.all().toStdString();
        const QJsonObject report = parsed(salvaged.out).object();
        // Checked after four commands have run, so it covers stats, check, export and salvage
        // together.
        EXPECT_EQ(folderState(work.path() + "/damaged/history"), before) << "the damaged store is only read";

        QJsonObject chatExport, chatSalvage;
        for (const QJsonValue t : exportReport["tables"].toArray())
            if (t.toObject()["table"] == "ChatMsg") chatExport = t.toObject();
        for (const QJsonValue t : report["tables"].toArray())
            if (t.toObject()["table"] == "ChatMsg") chatSalvage = t.toObject();
        const int read = chatSalvage["rowsRead"].toInt();
        const int lost = chatSalvage["rowsLost"].toInt();
        EXPECT_EQ(chatExport["rowsWritten"].toInt(), read) << "export and salvage read around damage alike";
        // With local ids that have no gaps, each of the 3000 messages is either read or inside a
        // range reported as lost, so the two numbers must add up to 3000. Fewer would mean that
        // rows vanished without being reported.
        EXPECT_EQ(read + lost, messages) << "every local id is either read or counted lost";
        EXPECT_EQ(lost > 0, c.rowsLost);
        // For 3000 messages the limit is 300. A tool that gave up at the first damaged page, or
        // skipped wide ranges around one, would go over it.
        EXPECT_LT(lost, messages / 10) << "only what the damaged pages reach is lost";
        // Both ends of a range belong to it, as the comparison with >= and <= below expects.
        QList<QPair<qint64, qint64>> ranges;
        for (const QJsonValue r : chatSalvage["unreadable"].toArray())
            ranges << qMakePair(static_cast<qint64>(r.toObject()["first"].toDouble()),
                                static_cast<qint64>(r.toObject()["last"].toDouble()));

        const QStringList newAt{"--data-dir", work.path() + "/new", "--uid", kUid};
        const ToolRun newCheck = kivdb(newAt + QStringList{"check"});
        EXPECT_EQ(newCheck.code, 0) << newCheck.all().toStdString();
        const StoreReader result(work.path() + "/new/history/" + fileName, kPassphrase);
        KivSQLite::KivSqlQuery q(result.connection());
        ASSERT_TRUE(q.exec("SELECT localID, msgID, content, extra FROM ChatMsg"));
        QSet<qint64> present;
        for (bool row = q.hasRow(); row; row = q.getNextRow()) {
            present << q.value(0).toLongLong();
            // An id that was not in the original gives an empty string here, which cannot equal a
            // text with two separators in it. So a row that salvage made up fails too, not only
            // one with changed content.
            EXPECT_EQ(stored.value(q.value(0).toLongLong()),
                      q.value(1).toString() + "|" + q.value(2).toString() + "|" + q.value(3).toString());
        }
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const bool inRange = std::any_of(
                ranges.begin(), ranges.end(),
                [&](const QPair<qint64, qint64>& r) { return it.key() >= r.first && it.key() <= r.second; });
            // The two values must be opposite for each message. A row outside the ranges has to be
            // in the new store, and a row inside one must not be: a range that is reported too
            // wide fails just as a loss that is not reported does.
            EXPECT_NE(present.contains(it.key()), inRange) << "local id " << it.key();
        }
        EXPECT_EQ(result.rowCount("BizChatMsg"), original.rowCount("BizChatMsg"));
        EXPECT_EQ(result.rowCount("Session"), original.rowCount("Session"));
        // sqlite_sequence holds the highest id given out for a table with AUTOINCREMENT. If it
        // were set from the rows that survived, and the last ones were lost, a new message could
        // get the id of an old one.
        EXPECT_GE(result.scalar("SELECT seq FROM sqlite_sequence WHERE name='ChatMsg'").toInt(), messages)
            << "local ids of lost rows are never given out again";
    }
}

// A unique index lost with its page let two rows of one position in; the new store's index is
// whole again and keeps the later row, as the engine's INSERT OR REPLACE would.
TEST_F(KivdbDamage, SalvageResolvesDuplicatesAsTheEngineWould) {
    generate();
    {
        // The block closes this connection before the tool runs, so the duplicate is in the store
        // by then and no writer is open beside it.
        StoreReader store = reader();
        ASSERT_TRUE(store.exec("DROP INDEX svrid_index"));
        // Without the index the copy of message 10 is accepted. It names no local id and so gets
        // the next free one, which makes it the later of the two rows. Its content is different so
        // that the survivor can be recognised.
        ASSERT_TRUE(store.exec(
            "INSERT INTO ChatMsg(msgID, clusterID, clusterType, type, content, sentStatus) "
            "SELECT msgID, clusterID, clusterType, type, 'the later copy', sentStatus FROM ChatMsg "
            "WHERE localID=10"));
    }
    const StoreReader before = reader();
    const int rows = before.rowCount("ChatMsg");
    const QString passphraseFile = dataDir() + "/new-passphrase";
    QFile f(passphraseFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("another-passphrase\n");
    f.close();
    // Two passphrases are in play: the environment gives the one that opens the old store, and the
    // file gives the one for the new store.
    const ToolRun run =
        tool({"salvage", "--out", dataDir() + "/new", "--new-passphrase-file", passphraseFile});
    EXPECT_EQ(run.code, 0) << run.all().toStdString();
    // The new store has one row less, yet this is no loss: a duplicate that was replaced is not
    // counted among the rows that could not be read.
    EXPECT_TRUE(run.out.contains("nothing was lost")) << run.out.toStdString();
    const QString made = dataDir() + "/new/history/CH" + kUid + "S_3.0.db";
    EXPECT_FALSE(StoreReader(made, kPassphrase).scalar("SELECT count(*) FROM ChatMsg").isValid())
        << "the new store has the new passphrase";
    const StoreReader result(made, "another-passphrase");
    EXPECT_EQ(result.rowCount("ChatMsg"), rows - 1);
    // The position is taken from the source store, whose row 10 is still there. The query below
    // then finds the row at that position in the new store and must get the later content.
    const QString msgId = before.scalar("SELECT msgID FROM ChatMsg WHERE localID=10").toString();
    EXPECT_EQ(result
                  .scalar("SELECT content FROM ChatMsg WHERE msgID=" + msgId +
                          " AND clusterID=(SELECT clusterID "
                          "FROM ChatMsg WHERE content='the later copy')")
                  .toString(),
              "the later copy");
    EXPECT_EQ(kivdb({"--data-dir", dataDir() + "/new", "--uid", kUid, "check"}, "another-passphrase").code,
              0);
    const ToolRun again =
        tool({"salvage", "--out", dataDir() + "/new", "--new-passphrase-file", passphraseFile});
    EXPECT_EQ(again.code, 73) << "an existing store is never replaced, with the code of a target that exists";
    EXPECT_TRUE(again.err.contains("exists already"));
}

// --- Interruption ------------------------------------------------------------------------------

// Starts kivdb, waits until ready() holds, sends SIGINT and returns how it ended.
ToolRun interrupted(const QStringList& args, const std::function<bool()>& ready) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KIV_DB_PASSPHRASE"), kPassphrase);
    process.setProcessEnvironment(env);
    process.start(binary(), args);
    process.closeWriteChannel();
    QElapsedTimer waited;
    waited.start();
    // Looks every 2 ms so that the signal arrives while the work is still going on, and gives up
    // after two minutes if the condition never holds.
    while (!ready() && waited.elapsed() < 120000 && process.state() != QProcess::NotRunning)
        QThread::msleep(2);
    EXPECT_NE(process.state(), QProcess::NotRunning) << "kivdb ended before it could be interrupted";
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    process.waitForFinished(120000);
    ToolRun run;
    // A process that is killed by SIGINT does not exit normally and gives -1 here. The 130 the
    // tests expect, which is 128 plus signal number 2, therefore shows that the tool handled the
    // signal and ended by itself.
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

using KivdbInterrupt = KivdbTest;

TEST_F(KivdbInterrupt, GenerateStopsAtABatchWithTheConversationEntriesOfWhatItWrote) {
    // The number of messages is far more than can be written before the signal, so the run cannot
    // end by finishing.
    const QStringList args{"--data-dir",      dataDir(), "--uid",      kUid,      "generate",
                           "--conversations", "30",      "--messages", "50000000"};
    // A -wal file that does not exist yet has size 0, so this waits until about 2 MB have been
    // written and there is something for the interrupted run to keep.
    const ToolRun run = interrupted(args, [&] { return QFileInfo(storePath() + "-wal").size() > 2000000; });
    EXPECT_EQ(run.code, 130) << run.all().toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression("stopped after (\\d+) of (\\d+) messages").match(run.err);
    ASSERT_TRUE(m.hasMatch()) << run.err.toStdString();
    const StoreReader store = reader();
    // The number in the message must match what is really stored. If a batch was counted before it
    // was committed, or committed and not counted, the two would differ.
    EXPECT_EQ(m.captured(1).toInt(), store.rowCount("ChatMsg") + store.rowCount("BizChatMsg"));
    EXPECT_GT(m.captured(1).toInt(), 0);
    EXPECT_EQ(
        store
            .scalar("SELECT count(*) FROM (SELECT DISTINCT clusterID, clusterType FROM ChatMsg) m WHERE NOT "
                    "EXISTS (SELECT 1 FROM Session s WHERE s.clusterID=m.clusterID AND "
                    "s.clusterType=m.clusterType)")
            .toInt(),
        0)
        << "every conversation written has its entry";
    // Counts the entries whose message is not the newest one of their conversation with a type
    // below 100. For a conversation without such a message max() is NULL, the comparison is NULL
    // as well, and the entry is not counted.
    EXPECT_EQ(
        store
            .scalar("SELECT count(*) FROM Session s WHERE msgID != (SELECT max(msgID) FROM ChatMsg c WHERE "
                    "c.clusterID=s.clusterID AND c.clusterType=s.clusterType AND c.type<100)")
            .toInt(),
        0)
        << "each entry shows the last message that was written";
    EXPECT_EQ(tool({"check"}).code, 0);
}

TEST_F(KivdbInterrupt, ExportAndSalvageLeaveNothingUnderTheFinalName) {
    const ToolRun made = tool({"generate", "--conversations", "20", "--messages", "100000"});
    ASSERT_EQ(made.code, 0) << made.all().toStdString();
    // Hidden entries are included, so a working file shows up under whatever name the tool gives
    // it while it writes.
    auto entries = [](const QString& dir) {
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    // The directory is new and empty, so the first entry in it means that the export has begun
    // writing, and an empty list afterwards means that the unfinished file was removed.
    QTemporaryDir exportDir;
    const QString out = exportDir.path() + "/store.jsonl";
    const ToolRun exported = interrupted({"--data-dir", dataDir(), "--uid", kUid, "export", "--out", out},
                                         [&] { return !entries(exportDir.path()).isEmpty(); });
    EXPECT_EQ(exported.code, 130) << exported.all().toStdString();
    EXPECT_TRUE(entries(exportDir.path()).isEmpty()) << entries(exportDir.path()).join(' ').toStdString();

    QTemporaryDir salvageDir;
    const ToolRun salvaged =
        interrupted({"--data-dir", dataDir(), "--uid", kUid, "salvage", "--out", salvageDir.path()}, [&] {
            return entries(salvageDir.path()).size() == 2;  // history/ and the working folder
        });
    EXPECT_EQ(salvaged.code, 130) << salvaged.all().toStdString();
    // The working folder must be gone, while the history folder may stay. It has to be empty,
    // since a partly written store under its final name would look like a complete one.
    EXPECT_EQ(entries(salvageDir.path()), QStringList{"history"});
    EXPECT_TRUE(entries(salvageDir.path() + "/history").isEmpty());
}

// --- Command line --------------------------------------------------------------------------------

TEST_F(KivdbCommandLine, JsonErrorsVersionSuggestionsAndRanges) {
    const QString version = kivdb({"--version"}).out;
    EXPECT_TRUE(version.startsWith("kivdb ")) << version.toStdString();
    // The codes fall into two groups: 64 for a command line that is wrong and 2 for a store that
    // is not there. The limit with twenty digits does not fit into 64 bits; it must be reported as
    // out of range and not be cut down to some number that passes.
    struct {
        QStringList args;
        int code;
        const char* message;
    } const cases[] = {
        {{"stast"}, 64, "did you mean 'stats'"},
        {{"histroy", "5"}, 64, "did you mean 'history'"},
        {{"-p", "secret-typed-here", "stats"}, 64, "unknown option -p"},
        {{"sessions", "extra"}, 64, "'extra' is one too many"},
        {{"history"}, 64, "history needs one CLUSTER_ID"},
        {{"history", "5", "--limit", "0"}, 64, "--limit takes a whole number from 1 to 100000"},
        {{"history", "5", "--limit", "99999999999999999999"},
         64,
         "--limit takes a whole number from 1 to 100000 (this one is out of range)"},
        {{"history", "5", "--before", "0"},
         64,
         "--before takes a whole number from 1 to 9223372036854775807"},
        {{"generate", "--conversations", "0", "--messages", "5"},
         64,
         "--conversations takes a whole number from 1 to 1000000"},
        {{"check"}, 2, "no store at"},
        {{"export"}, 2, "no store at"},
    };
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE((c.args.join(' ') + (json ? " --json" : "")).toStdString());
            // The test creates no store before these runs, so check and export reach the step that
            // looks for one and end with 2.
            const QStringList args = QStringList{"--data-dir", dataDir()} +
                                     (json ? QStringList{"--json"} : QStringList{}) + c.args;
            const ToolRun run = kivdb(args);
            EXPECT_EQ(run.code, c.code) << run.all().toStdString();
            EXPECT_TRUE(run.err.contains(QString::fromLatin1(c.message))) << run.err.toStdString();
            // The text after the unknown option -p may be a passphrase typed by habit, so the
            // error may name the option but not what follows it.
            EXPECT_FALSE(run.all().contains("secret-typed-here"));
            // With --json the error appears twice: as text on standard error, checked above for
            // both forms, and as an object on standard output, whose exit value must be the code
            // the process really ended with.
            if (json) {
                const QJsonObject o = parsed(run.out).object();
                EXPECT_EQ(o["exit"].toInt(), c.code);
                EXPECT_TRUE(o["error"].toString().contains(QString::fromLatin1(c.message)));
            }
        }
    }
    const ToolRun demo = kivdb({"--data-dir", dataDir(), "--json", "demo"});
    EXPECT_EQ(demo.code, 0) << demo.all().toStdString();
    const QJsonObject o = parsed(demo.out).object();
    EXPECT_GT(o["messages"].toInt(), 0);
    EXPECT_FALSE(o["steps"].toArray().isEmpty());
    // The page mixes rows of both tables, whose local ids are counted separately, so an id alone
    // would not tell which message is meant.
    QSet<QString> tables;
    for (const QJsonValue m : o["page"].toArray()) tables << m.toObject()["table"].toString();
    EXPECT_EQ(tables, (QSet<QString>{"ChatMsg", "BizChatMsg"})) << "each local id is shown with its table";
}

TEST_F(KivdbGenerate, ConversationListsLookReal) {
    const ToolRun made = tool({"generate", "--conversations", "40", "--messages", "20000", "--seed", "3"});
    ASSERT_EQ(made.code, 0) << made.all().toStdString();
    const StoreReader store = reader();
    const int pending = store.rowCount("BizChatMsg");
    // No --pending is given here, so this is the tool's own choice: 20000 messages divided by 1000
    // is 20.
    EXPECT_EQ(pending, 20) << "the default is one in a thousand";
    EXPECT_LE(store.scalar("SELECT count(*) FROM (SELECT DISTINCT clusterID FROM BizChatMsg)").toInt(), 2)
        << "unsent messages gather in few conversations";
    // Follows from the limit above: if at most 2 of the 40 conversations hold unsent messages, at
    // least 38 end on a sent one.
    EXPECT_GE(store.scalar("SELECT count(*) FROM Session WHERE msgSentStatus=1").toInt(), 38)
        << "most conversations end on a sent message";
    // Sorted from the newest, offset 400 gives the time of the 401st sent message. No unsent
    // message may be older than that, which puts them all within the last 2 percent of the 20000.
    const int recent = store.scalar("SELECT time FROM ChatMsg ORDER BY time DESC LIMIT 1 OFFSET 400").toInt();
    EXPECT_EQ(store.scalar("SELECT count(*) FROM BizChatMsg WHERE time < " + QString::number(recent)).toInt(),
              0)
        << "unsent messages are recent";
    // With 20 unsent messages, more than 10 must have status 2, which stands for failed.
    EXPECT_GT(store.scalar("SELECT count(*) FROM BizChatMsg WHERE sentStatus=2").toInt(), pending / 2)
        << "most unsent ones have failed; only the newest are still being sent";

    quint64 id = 0;
    int type = 0, total = 0;
    conversationWithPending(id, type, total);
    // The limit of 300 makes the page long enough to hold messages from both tables, so both table
    // names can be looked for in one output.
    const ToolRun history =
        tool({"history", QString::number(id), "--type", QString::number(type), "--limit", "300"});
    EXPECT_EQ(history.code, 0);
    // The spaces around the names matter: without them "ChatMsg" would also be found inside
    // "BizChatMsg", and the last check could pass with no sent message on the page.
    EXPECT_TRUE(history.out.contains("local id") && history.out.contains(" BizChatMsg ") &&
                history.out.contains(" ChatMsg "))
        << history.out.toStdString();
}

}  // namespace
