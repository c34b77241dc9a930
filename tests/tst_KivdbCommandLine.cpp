// kivdb's command line, run as a process: read-only commands on a missing store, the passphrase
// from a file or the environment, help, JSON errors, and read-only use that changes no byte.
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

using KivdbCommandLine = KivdbTest;
using KivdbReadOnly = KivdbTest;

// No store is generated here, so each command has to fail on its own lookup. The export target
// lies in the data directory too, where the last check would see it.
TEST_F(KivdbCommandLine, ReadOnlyCommandsOnAMissingStoreCreateNothing) {
    const QString absent = dataDir() + "/absent";
    const QString out = dataDir() + "/out.jsonl";
    const QVector<QStringList> commands = {
        {"sessions"}, {"history", "20001"},     {"stats"},
        {"check"},    {"export", "--out", out}, {"sessions", "--json"},
    };
    // Two ways of having no store: a data directory that does not exist, and one that exists but
    // is empty. A command that opened a database in create mode would pass for neither.
    for (const QString& dir : {absent, dataDir()}) {
        for (const QStringList& command : commands) {
            SCOPED_TRACE((dir + " " + command.join(' ')).toStdString());
            const ToolRun run = kivdb(QStringList{"--data-dir", dir} + command);
            EXPECT_EQ(run.code, 2) << run.all().toStdString();
            EXPECT_TRUE(run.err.contains(QStringLiteral("no store at"))) << run.err.toStdString();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(absent));
    // The absent directory would be an entry here as well. Hidden is needed so that a dot file
    // left behind also counts.
    EXPECT_TRUE(QDir(dataDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(KivdbCommandLine, PassphraseComesFromAFileOrTheEnvironmentNeverTheCommandLine) {
    generate();
    const QString file = dataDir() + "/passphrase";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The line end is not part of the passphrase, so the run below succeeds only if kivdb drops it
    // when it reads the file.
    f.write(kPassphrase.toUtf8() + "\n");
    f.close();
    const ToolRun fromFile = tool({"sessions", "--passphrase-file", file}, QString());
    EXPECT_EQ(fromFile.code, 0) << fromFile.all().toStdString();

    // The refusal is a usage error, 64, and must not repeat the passphrase it refuses, as error
    // output often ends up in logs.
    const ToolRun onLine = tool({"sessions", "--passphrase=" + kPassphrase}, QString());
    EXPECT_EQ(onLine.code, 64);
    EXPECT_TRUE(onLine.err.contains(QStringLiteral("never taken on the command line")));
    EXPECT_FALSE(onLine.all().contains(kPassphrase));

    // With no passphrase from any source the status is 2, as for a missing store, and the message
    // has to mention encrypted stores so that the user learns what to supply.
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
        // Each command's own help has to open with its usage line and hold an example, indented by
        // two spaces on the line after the heading.
        const ToolRun own = kivdb({command, "--help"});
        EXPECT_EQ(own.code, 0);
        EXPECT_TRUE(own.out.startsWith(QStringLiteral("Usage: kivdb ") + command)) << own.out.toStdString();
        EXPECT_TRUE(own.out.contains(QStringLiteral("Example:\n  ")));
    }
    // Command lines that must be refused, each with a piece of the message that points at the
    // wrong part. The generate row leaves out --messages, and the message has to name the missing
    // option, not the one given.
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
        // The data directory holds no store, where a well-formed reading command would end with 2.
        // Getting 64 shows that the arguments are judged before any store is looked for.
        const ToolRun run = kivdb(QStringList{"--data-dir", dataDir()} + c.args);
        EXPECT_EQ(run.code, 64);
        EXPECT_TRUE(run.err.contains(QString::fromLatin1(c.message))) << run.err.toStdString();
    }
}

TEST_F(KivdbCommandLine, JsonErrorsVersionSuggestionsAndRanges) {
    const QString version = kivdb({"--version"}).out;
    EXPECT_TRUE(version.startsWith("kivdb ")) << version.toStdString();
    // Both kinds of failure in one table: usage errors with 64, and well-formed commands that find
    // no store with 2. The twenty-digit limit does not fit in 64 bits, so it must be reported as
    // out of range and not wrap round to some accepted number; the upper bound named for --before
    // is the largest signed 64-bit value.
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
        // Each case runs twice. The exit status and the text on standard error must be the same in
        // both; --json only adds an object on standard output with the status and the message.
        for (const bool json : {false, true}) {
            SCOPED_TRACE((c.args.join(' ') + (json ? " --json" : "")).toStdString());
            const QStringList args = QStringList{"--data-dir", dataDir()} +
                                     (json ? QStringList{"--json"} : QStringList{}) + c.args;
            const ToolRun run = kivdb(args);
            EXPECT_EQ(run.code, c.code) << run.all().toStdString();
            EXPECT_TRUE(run.err.contains(QString::fromLatin1(c.message))) << run.err.toStdString();
            // The value typed after the unknown option -p could be a passphrase, so neither form
            // of the error may echo it.
            EXPECT_FALSE(run.all().contains("secret-typed-here"));
            if (json) {
                const QJsonObject o = parsed(run.out).object();
                EXPECT_EQ(o["exit"].toInt(), c.code);
                EXPECT_TRUE(o["error"].toString().contains(QString::fromLatin1(c.message)));
            }
        }
    }
    // The check case above found no store in this directory, so the messages counted here come
    // from what demo itself sets up.
    const ToolRun demo = kivdb({"--data-dir", dataDir(), "--json", "demo"});
    EXPECT_EQ(demo.code, 0) << demo.all().toStdString();
    const QJsonObject o = parsed(demo.out).object();
    EXPECT_GT(o["messages"].toInt(), 0);
    EXPECT_FALSE(o["steps"].toArray().isEmpty());
    // A set drops repeats, so the comparison asks that both tables occur in the page and that no
    // row names another one, however many rows there are.
    QSet<QString> tables;
    for (const QJsonValue m : o["page"].toArray()) tables << m.toObject()["table"].toString();
    EXPECT_EQ(tables, (QSet<QString>{"ChatMsg", "BizChatMsg"})) << "each local id is shown with its table";
}

// --- Reading a store without changing it ----------------------------------------------------

// The read-only commands on copies of a store as a support engineer gets them: the file alone, and
// the file with the -wal (holding frames not yet checkpointed) and -shm of a host that was still
// running, with one table behind this build's version. Not one byte of the folder may change.
TEST_F(KivdbReadOnly, EveryReadCommandLeavesTheFolderByteForByte) {
    generate();
    const QString fileName = QFileInfo(storePath()).fileName();
    {
        // The host's last writes sit in the WAL while it runs: copy the folder then.
        StoreReader host(storePath(), kPassphrase);
        // Row 2 is the version of Session, as the warning expected further down shows: version 0
        // in the store against 1 in this build.
        ASSERT_TRUE(host.exec("UPDATE TableVersion SET Version=0 WHERE ID=2"));
        ASSERT_TRUE(host.exec("UPDATE Session SET unreadCount=7"));
        // SQLite normally folds the WAL into the main file and removes it when the last connection
        // closes. The copies must therefore be made while host is in scope, and this line proves
        // that there are frames to copy.
        ASSERT_TRUE(QFileInfo(storePath() + "-wal").size() > 0);
        ASSERT_TRUE(QDir().mkpath(dataDir() + "/withWal/history"));
        // The empty suffix is the main file. All three are taken together, since the main file
        // alone would lack the frames that are still in the WAL.
        for (const char* suffix : {"", "-wal", "-shm"})
            ASSERT_TRUE(QFile::copy(storePath() + suffix,
                                    dataDir() + "/withWal/history/" + fileName + QLatin1String(suffix)));
    }
    ASSERT_TRUE(QDir().mkpath(dataDir() + "/alone/history"));
    // Taken after the host's block has ended, and without any side files.
    ASSERT_TRUE(QFile::copy(storePath(), dataDir() + "/alone/history/" + fileName));

    quint64 id = 0;
    int type = 0, total = 0;
    // Fills all three by reference; only the id is used here, for the history commands.
    conversationWithPending(id, type, total);
    // The export goes outside the history folders, so that writing it does not count as a change
    // to the folder being compared.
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
        // Taken once per copy, not once per command: the first trace that fails names the command
        // that changed the folder, and the later ones fail after it.
        const QMap<QString, QString> before = folderState(history);
        for (const QStringList& command : commands) {
            SCOPED_TRACE((copy + " " + command.join(' ')).toStdString());
            const ToolRun run = kivdb(QStringList{"--data-dir", dataDir() + copy, "--uid", kUid} + command);
            // Status 1 is accepted only where a check was asked for, as the outdated table version
            // is a finding. A plain reading command has to end with 0 in spite of it.
            EXPECT_TRUE(run.code == 0 ||
                        (run.code == 1 && (command.contains("check") || command.contains("--check"))))
                << run.all().toStdString();
            const QMap<QString, QString> after = folderState(history);
            EXPECT_EQ(before, after) << "before:\n"
                                     << describe(before).toStdString() << "\nafter:\n"
                                     << describe(after).toStdString();
            // The outdated version must be reported on standard error, which leaves the JSON on
            // standard output parseable.
            if (copy == "/withWal" && command.front() == "sessions") {
                EXPECT_TRUE(run.err.contains("Session 0 (this build: 1)")) << run.err.toStdString();
                EXPECT_TRUE(run.err.contains("nothing is migrated"));
                if (command.contains("--json")) {
                    const QJsonArray list = parsed(run.out).array();
                    ASSERT_FALSE(list.isEmpty());
                    // The update had no WHERE clause, so any session will do: 7 is the value
                    // written while the host was running, and it must be seen through the copied
                    // WAL.
                    EXPECT_EQ(list.first().toObject()["unreadCount"].toInt(), 7) << "the WAL's rows are read";
                }
            }
        }
    }
}

TEST_F(KivdbReadOnly, EmptyFilesAndFilesWithoutTheStoresTablesAreNotStores) {
    // Neither QFile nor SQLite creates missing folders, so the history folder has to exist before
    // a case makes its file.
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
             // Opening for writing is enough to create the file; nothing is written, so it stays
             // at 0 bytes.
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         },
         kPassphrase},
        {"a database of something else",
         [&] {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
             // The key has to be set before the first page is written. The file is then encrypted
             // with the same passphrase kivdb gets, so the refusal is about the missing tables and
             // not about a key that does not fit.
             const QByteArray sql = "PRAGMA key='" + kPassphrase.toUtf8() +
                                    "'; CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);";
             EXPECT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(db);
         },
         kPassphrase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the case before, so that each make starts from nothing; on the first
        // pass there is nothing to remove and the result is ignored.
        QFile::remove(path);
        c.make();
        const QMap<QString, QString> before = folderState(dataDir() + "/history");
        // salvage belongs in this list although it writes: its target is another folder, and the
        // source must stay as it was.
        for (const QStringList& command : {QStringList{"sessions"}, QStringList{"history", "5"},
                                           QStringList{"stats"}, QStringList{"check"}, QStringList{"export"},
                                           QStringList{"salvage", "--out", dataDir() + "/salvaged"}}) {
            SCOPED_TRACE(command.join(' ').toStdString());
            const ToolRun run = tool(command, c.passphrase);
            EXPECT_EQ(run.code, 2) << run.all().toStdString();
            EXPECT_TRUE(run.err.contains("is not a store")) << run.err.toStdString();
            EXPECT_EQ(folderState(dataDir() + "/history"), before);
        }
        // The refused salvage must not leave a store at its target that could later be taken for a
        // recovered one.
        EXPECT_FALSE(QFileInfo::exists(dataDir() + "/salvaged/history/" + QFileInfo(path).fileName()));
    }
}

}  // namespace
