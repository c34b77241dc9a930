// The kivdb tool, run as a process: the demo, the listing commands in text and JSON, check on
// sound, locked, damaged and altered stores, export, generate, and the command line itself.
// Each test works in its own temporary data directory; the passphrase goes through the
// environment (or a passphrase file), never the command line.
#include <sys/stat.h>

#include <QDir>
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
#include <functional>
#include <limits>

#include "EngineFixture.h"

namespace {

const QString kPassphrase = QStringLiteral("kivdb-test-passphrase-not-a-secret");
const QString kUid = QStringLiteral("4242");

QString binary() {
    return QStringLiteral(KIV_BINARY_DIR "/tools/kivdb/kivdb");
}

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
    env.remove(QStringLiteral("KIV_DATA_DIR"));
    env.remove(QStringLiteral("KIV_DB_PASSPHRASE"));
    if (!passphrase.isEmpty()) env.insert(QStringLiteral("KIV_DB_PASSPHRASE"), passphrase);
    process.setProcessEnvironment(env);
    process.start(binary(), args);
    process.closeWriteChannel();
    ToolRun run;
    if (!process.waitForFinished(600000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "kivdb " << args.join(' ').toStdString() << " did not finish";
        return run;
    }
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QJsonDocument parsed(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError)
        << error.errorString().toStdString() << " in: " << text.left(300).toStdString();
    return doc;
}

class KivdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QFileInfo(binary()).isExecutable())
            GTEST_SKIP() << "kivdb is not built here (KIV_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(m_dir.isValid());
    }

    QString dataDir() const { return m_dir.path(); }
    QString storePath(const QString& uid = kUid) const {
        return QStringLiteral("%1/history/CH%2S_3.0.db").arg(dataDir(), uid);
    }
    StoreReader reader(const QString& uid = kUid) const { return StoreReader(storePath(uid), kPassphrase); }

    // kivdb --data-dir <this test's directory> --uid 4242 args...
    ToolRun tool(const QStringList& args, const QString& passphrase = kPassphrase) const {
        return kivdb(
            QStringList{QStringLiteral("--data-dir"), dataDir(), QStringLiteral("--uid"), kUid} + args,
            passphrase);
    }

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

int storedMessages(const QString& demoOutput) {
    const QRegularExpressionMatch m =
        QRegularExpression(
            QStringLiteral("Store: .*\\(encrypted; (\\d+) messages in (\\d+) conversations\\)"))
            .match(demoOutput);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST_F(KivdbDemo, RunsTwiceOnTheDefaultStoreAndShowsItGrowing) {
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
    const QString lastPage = second.out.mid(second.out.indexOf(QStringLiteral("Last page")));
    EXPECT_EQ(lastPage.count(QStringLiteral("Yes, see you at three.")), 2) << second.out.toStdString();
    EXPECT_EQ(lastPage.count(QStringLiteral("! failed")), 2);
    EXPECT_FALSE(first.all().contains(kPassphrase) || second.all().contains(kPassphrase));

    const StoreReader store(demoStore, kPassphrase);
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
        for (const QString& line : lines) EXPECT_LE(line.toUcs4().size(), 100) << line.toStdString();
        const ToolRun json = tool(command + QStringList{"--json"});
        ASSERT_EQ(json.code, 0) << json.all().toStdString();
        EXPECT_FALSE(parsed(json.out).isNull());
    }
}

TEST_F(KivdbListing, SessionsListEveryEntryNewestFirst) {
    generate();
    const StoreReader store = reader();
    const int visible = store.scalar("SELECT COUNT(*) FROM Session WHERE isVisible=1").toInt();
    const QJsonArray shown = parsed(tool({"sessions", "--json"}).out).array();
    const QJsonArray all = parsed(tool({"sessions", "--all", "--json"}).out).array();
    EXPECT_EQ(shown.size(), visible);
    EXPECT_EQ(all.size(), 12);
    for (int i = 1; i < all.size(); ++i)
        EXPECT_GE(all[i - 1].toObject()["msgTime"].toDouble(), all[i].toObject()["msgTime"].toDouble());
    for (const QJsonValue& entry : shown) EXPECT_TRUE(entry.toObject()["isVisible"].toBool());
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
    qint64 previousOldest = std::numeric_limits<qint64>::max();
    QStringList cursor;
    for (;;) {
        const QJsonObject page = parsed(tool(base + QStringList{"--limit", "25"} + cursor).out).object();
        const QJsonArray messages = page["messages"].toArray();
        ++pages;
        ASSERT_LT(pages, 1000);
        for (int i = 0; i < messages.size(); ++i) {
            const QJsonObject m = messages[i].toObject();
            EXPECT_EQ(static_cast<quint64>(m["clusterID"].toDouble()), id);
            const qint64 position = static_cast<qint64>(m["msgID"].toDouble());
            EXPECT_LT(position, previousOldest) << "pages go back in time without overlap";
            if (i) {
                EXPECT_GE(position, static_cast<qint64>(messages[i - 1].toObject()["msgID"].toDouble()));
            }
            const QString key =
                QStringLiteral("%1/%2").arg(m["sentStatus"].toInt() == 1).arg(m["localID"].toDouble());
            EXPECT_FALSE(seen.contains(key)) << "message shown twice: " << key.toStdString();
            seen.insert(key);
        }
        if (!messages.isEmpty())
            previousOldest = static_cast<qint64>(messages[0].toObject()["msgID"].toDouble());
        if (page["nextBefore"].isNull()) break;
        cursor = QStringList{"--before", QString::number(static_cast<qint64>(page["nextBefore"].toDouble()))};
    }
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
    EXPECT_EQ(stats["pageCount"].toInt() * stats["pageSize"].toInt(), QFileInfo(storePath()).size());
}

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
             ASSERT_TRUE(file.seek(file.size() / 2 / 1024 * 1024 + 100));
             file.write(QByteArray(64, 'x'));
         },
         kPassphrase, 1, "integrity"},
        {"not a store",
         [](const QString& path) {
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
        QTemporaryDir copyDir;
        ASSERT_TRUE(QDir().mkpath(copyDir.path() + "/history"));
        const QString copy = copyDir.path() + "/history/" + QFileInfo(original).fileName();
        ASSERT_TRUE(QFile::copy(original, copy));
        c.alter(copy);
        const ToolRun run = kivdb({"--data-dir", copyDir.path(), "--uid", kUid, "check"}, c.passphrase);
        EXPECT_EQ(run.code, c.exitCode) << run.all().toStdString();
        EXPECT_TRUE(run.all().contains(c.named)) << run.all().toStdString();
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
    EXPECT_TRUE(run.out.isEmpty());

    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QHash<QString, int> perTable;
    int lines = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++lines;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        ASSERT_TRUE(o.contains("table") && o["row"].isObject()) << line.toStdString();
        ++perTable[o["table"].toString()];
    }
    const StoreReader store = reader();
    int rows = 0;
    for (const QString& table : perTable.keys()) {
        EXPECT_EQ(perTable[table], store.rowCount(table)) << table.toStdString();
        rows += store.rowCount(table);
    }
    EXPECT_EQ(perTable["ChatMsg"], 100000);
    EXPECT_EQ(perTable["BizChatMsg"], 50);
    EXPECT_EQ(lines, rows);
    EXPECT_EQ(lines, parsed(tool({"stats", "--json"}).out).object()["totalRows"].toInt());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(out).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the clear-text export is readable by its owner only";
}

TEST_F(KivdbExport, ValuesKeepTheirTypes) {
    generate();
    ASSERT_TRUE(reader().exec(
        "INSERT INTO UnknownMsg VALUES(NULL, 9223372036854775807, 1, 5, 1, 0, 0, 3, x'00ff10')"));
    const ToolRun run = tool({"export"});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    const QStringList lines = run.out.split('\n');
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
    auto exportOf = [&](const QString& dir, const QString& seed) {
        const QStringList at{"--data-dir", dataDir() + dir, "--uid", kUid};
        const ToolRun made = kivdb(at + QStringList{"generate", "--conversations", "6", "--messages", "800",
                                                    "--groups", "2", "--members", "3", "--seed", seed});
        EXPECT_EQ(made.code, 0) << made.all().toStdString();
        return kivdb(at + QStringList{"export"}).out;
    };
    const QString a = exportOf("/a", "5"), b = exportOf("/b", "5"), c = exportOf("/c", "6");
    EXPECT_GT(a.count('\n'), 800);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST_F(KivdbCommandLine, ReadOnlyCommandsOnAMissingStoreCreateNothing) {
    const QString absent = dataDir() + "/absent";
    const QString out = dataDir() + "/out.jsonl";
    const QVector<QStringList> commands = {
        {"sessions"}, {"history", "20001"},     {"stats"},
        {"check"},    {"export", "--out", out}, {"sessions", "--json"},
    };
    for (const QString& dir : {absent, dataDir()}) {
        for (const QStringList& command : commands) {
            SCOPED_TRACE((dir + " " + command.join(' ')).toStdString());
            const ToolRun run = kivdb(QStringList{"--data-dir", dir} + command);
            EXPECT_EQ(run.code, 2) << run.all().toStdString();
            EXPECT_TRUE(run.err.contains(QStringLiteral("no store at"))) << run.err.toStdString();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(absent));
    EXPECT_TRUE(QDir(dataDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(KivdbCommandLine, PassphraseComesFromAFileOrTheEnvironmentNeverTheCommandLine) {
    generate();
    const QString file = dataDir() + "/passphrase";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kPassphrase.toUtf8() + "\n");
    f.close();
    const ToolRun fromFile = tool({"sessions", "--passphrase-file", file}, QString());
    EXPECT_EQ(fromFile.code, 0) << fromFile.all().toStdString();

    const ToolRun onLine = tool({"sessions", "--passphrase=" + kPassphrase}, QString());
    EXPECT_EQ(onLine.code, 64);
    EXPECT_TRUE(onLine.err.contains(QStringLiteral("never taken on the command line")));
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

}  // namespace
