// kivdb's answers a support engineer acts on, run as a process: the exit statuses of a store held
// by another process and of a target that exists, check's grouped findings and its list of damaged
// tables, export's counts and progress on a damaged store, the id sequences of a salvage, the
// history of an empty conversation, info, vacuum, the passphrase from a descriptor and the note on
// a passphrase file others can read, search texts without a searchable term and after "--".
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "EngineFixture.h"
#include "KivdbRun.h"
#include "PageLog.h"
#include "SqlcipherShell.h"

namespace {

const QString kPassphrase = QStringLiteral("kivdb-commands-test-passphrase");
const QString kUid = QStringLiteral("4242");

// Gives each test a temporary folder of its own, in which the helpers build a store and run the
// real kivdb binary on it. The data directory is a subfolder, so that targets, passphrase files
// and copies can lie beside it.
class KivdbCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so builds without the tools pass
        // over these tests instead of failing.
        if (!kivdbBuilt()) GTEST_SKIP() << "kivdb is not built here (KIV_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(m_dir.isValid());
    }
    QString dataDir() const { return m_dir.path() + "/data"; }
    // The file name carries the uid and whether the store is encrypted: CH4242S_3.0.db with a
    // passphrase, CH4242_3.0.db without. The argument must match the passphrase given to generate,
    // or the path names a file that was not made.
    QString store(bool encrypted = true) const {
        return dataDir() + "/history/CH" + kUid + (encrypted ? "S" : "") + "_3.0.db";
    }
    KivdbRun tool(const QStringList& args, const QString& passphrase = kPassphrase) const {
        return runKivdb(QStringList{"--data-dir", dataDir(), "--uid", kUid} + args, passphrase);
    }
    // The fixed seed is there so that repeated runs work on the same data. Several tests rely on
    // the default of 3000 messages. A failed ASSERT here returns from this helper only, and the
    // test body goes on.
    void generate(const QString& passphrase = kPassphrase, int messages = 3000) const {
        const KivdbRun made = tool({"generate", "--conversations", "12", "--messages",
                                    QString::number(messages), "--pending", "9", "--seed", "7"},
                                   passphrase);
        ASSERT_EQ(made.code, 0) << made.all().toStdString();
    }
    // A host application: the sqlcipher shell with the store open and its write lock taken.
    void holdStore(QProcess& host) const {
        host.start(QStringLiteral("sqlcipher"), {QStringLiteral("-batch"), store()});
        ASSERT_TRUE(host.waitForStarted(10000));
        // BEGIN IMMEDIATE takes the write lock without changing a row. The SELECT comes after it,
        // so its output tells the test that the lock is already held; without that signal kivdb
        // could start too early and find the store free.
        host.write(
            QStringLiteral("PRAGMA key='%1';\nBEGIN IMMEDIATE;\nSELECT 'open';\n").arg(kPassphrase).toUtf8());
        ASSERT_TRUE(host.waitForReadyRead(10000));
        ASSERT_TRUE(QString::fromUtf8(host.readAll()).contains("open"));
    }
    static void release(QProcess& host) {
        host.write("COMMIT;\n");
        // The shell ends at the end of its input. Waiting for that makes sure the lock and the
        // connection are gone before the next command runs.
        host.closeWriteChannel();
        host.waitForFinished(10000);
    }
    QTemporaryDir m_dir;
};

TEST_F(KivdbCommands, HeldStoresAndExistingTargetsHaveTheirOwnExitStatus) {
    generate();
    QProcess host;
    holdStore(host);
    // Both commands need more than the host leaves them, so they must give up with 75, a status a
    // script can tell from real damage and retry on.
    for (const QStringList& command :
         {QStringList{"vacuum"}, QStringList{"backup", "--out", m_dir.path() + "/b.db"}}) {
        SCOPED_TRACE(command.join(' ').toStdString());
        const KivdbRun run = tool(command);
        EXPECT_EQ(run.code, 75) << run.all().toStdString();
        EXPECT_TRUE(run.err.contains("try again later")) << run.err.toStdString();
    }
    // info only reads, so it must work while the lock is held, and report the holder.
    const KivdbRun info = tool({"info"});
    EXPECT_EQ(info.code, 0) << info.all().toStdString();
    EXPECT_TRUE(info.out.contains("held now        yes, by another process")) << info.out.toStdString();
    release(host);
    EXPECT_TRUE(tool({"info"}).out.contains("held now        no other process")) << "the host is gone";

    // The first salvage makes the target, which is what the second one must refuse to overwrite,
    // with 73.
    ASSERT_EQ(tool({"salvage", "--out", m_dir.path() + "/copy"}).code, 0);
    const KivdbRun again = tool({"salvage", "--out", m_dir.path() + "/copy"});
    EXPECT_EQ(again.code, 73) << again.all().toStdString();
    const KivdbRun help = runKivdb({"--help"}, QString());
    EXPECT_TRUE(help.out.contains("73   the file or store to be written exists already"))
        << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("75   another process holds the store: try again later"));
}

// Damage that hides a table's leaves from its root gives one finding per page: check says it in
// one line per kind, and names every table with a damaged page, the small ones too.
TEST_F(KivdbCommands, CheckGroupsRepeatedFindingsAndNamesEveryDamagedTable) {
    // An unencrypted store, so that the bytes written below land directly in SQLite's page
    // structure. The larger message count gives ChatMsg many leaf pages to lose.
    generate(QString(), 12000);
    int pageSize = 0;
    const StoreReader reader(store(false), QString());
    // The root page and the page of TableVersion have to be looked up before the damage, while the
    // schema and the tables can still be read.
    const qint64 root = reader.scalar("SELECT rootpage FROM sqlite_master WHERE name='ChatMsg'").toLongLong();
    // NOT INDEXED makes SQLite scan the table itself, so the pages logged are the table's and not
    // those of an index. The call also fills pageSize, which the damage below needs.
    const QList<qint64> versionPages =
        PageLog::pagesReadBy(store(false), QString(), "SELECT * FROM TableVersion NOT INDEXED", pageSize);
    ASSERT_EQ(versionPages.size(), 1);
    PageLog::damagePages(store(false), {root}, pageSize, 11);
    {
        // The cell pointers of TableVersion's one page: its rows no longer hold together.
        QFile file(store(false));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // SQLite numbers pages from 1, so page 5 of a file with 4096-byte pages starts at 4 * 4096
        // = 16384. A leaf page has an 8-byte header, and after it come the cell pointers of two
        // bytes each: the 8 bytes written replace the first four.
        ASSERT_TRUE(file.seek((versionPages.front() - 1) * pageSize + 8));
        file.write(QByteArray(8, '\x7f'));
    }
    const KivdbRun check = tool({"check"}, QString());
    EXPECT_EQ(check.code, 1) << check.all().toStdString();
    const QStringList lines = check.out.split('\n', Qt::SkipEmptyParts);
    // value(0) gives an empty string if nothing was printed, so the match then fails with a
    // message instead of reading past the list.
    const QRegularExpressionMatch summary =
        QRegularExpression("NOT sound, (\\d+) problems of (\\d+) kinds").match(lines.value(0));
    ASSERT_TRUE(summary.hasMatch()) << check.out.toStdString();
    // More problems than kinds means that at least one line stands for several findings. The two
    // limits after it keep the report short even though a whole table has come loose.
    EXPECT_GT(summary.captured(1).toInt(), summary.captured(2).toInt())
        << "findings of one kind, one per page";
    EXPECT_LT(summary.captured(2).toInt(), 20);
    EXPECT_LT(lines.size(), 40) << check.out.toStdString();
    // Findings that differ only in the page number share one line: the number is replaced by the
    // letter N, and the count and the numbers follow in brackets.
    EXPECT_TRUE(check.out.contains(QRegularExpression("Page N is never used \\(\\d+ times; N: \\d+")))
        << check.out.toStdString();
    const QString tablesLine = lines.filter("tables that cannot be read whole").value(0);
    EXPECT_TRUE(tablesLine.contains("ChatMsg")) << tablesLine.toStdString();
    EXPECT_TRUE(tablesLine.contains("TableVersion")) << tablesLine.toStdString();
    // The JSON form carries both views, so its two list sizes must equal the two numbers of the
    // text summary.
    const QJsonObject json = tool({"check", "--json"}, QString()).json();
    EXPECT_EQ(json["problems"].toArray().size(), summary.captured(1).toInt()) << "--json lists every finding";
    EXPECT_EQ(json["problemGroups"].toArray().size(), summary.captured(2).toInt());
    EXPECT_FALSE(json["problemsCapped"].toBool());
    EXPECT_FALSE(check.out.contains("at least")) << check.out.toStdString();

    // The integrity check's cap reached: the summary says the count is a floor, and why.
    const int problems = json["problems"].toArray().size();
    // The store must have clearly more findings than the cap used next, or the capped run would
    // not differ from the full one.
    ASSERT_GT(problems, 4);
    const KivdbRun capped = tool({"check", "--max-findings", "3"}, QString());
    EXPECT_EQ(capped.code, 1) << capped.all().toStdString();
    // The pattern leaves the number open, because the cap applies to the integrity check alone and
    // check adds findings of its own.
    EXPECT_TRUE(
        capped.out.split('\n').value(0).contains(QRegularExpression("NOT sound, at least \\d+ problem")))
        << capped.out.toStdString();
    EXPECT_TRUE(capped.out.contains("the integrity check stops at 3 findings: there may be more"))
        << capped.out.toStdString();
    const QJsonObject cappedJson = tool({"check", "--json", "--max-findings", "3"}, QString()).json();
    EXPECT_TRUE(cappedJson["problemsCapped"].toBool());
    int integrity = 0;
    // Counts by prefix for the same reason: exactly 3 integrity findings are expected, with other
    // problems allowed beside them.
    for (const QJsonValue problem : cappedJson["problems"].toArray())
        integrity += problem.toString().startsWith("integrity: ") ? 1 : 0;
    EXPECT_EQ(integrity, 3);
    EXPECT_EQ(tool({"check", "--max-findings", "0"}, QString()).code, 64);
}

// export on a damaged store: what it writes and what it counts lost add up to the table, and the
// progress bar (on a terminal) never shows more rows done than it expected, nor claims the rows
// it could not read.
TEST_F(KivdbCommands, ExportCountsAndProgressAddUpOnADamagedStore) {
    generate();
    int pageSize = 0;
    const QList<qint64> pages =
        PageLog::pagesReadBy(store(), kPassphrase, "SELECT * FROM ChatMsg NOT INDEXED", pageSize);
    // With more than 20 pages the two picks are different ones: for 21 pages they are at index 10
    // and index 7.
    ASSERT_GT(pages.size(), 20);
    PageLog::damagePages(store(), {pages[pages.size() / 2], pages[pages.size() / 3]}, pageSize, 5);
    const QString out = m_dir.path() + "/export.jsonl";
    // With --out the rows go to the file, which leaves standard output to the JSON report read
    // below.
    const KivdbRun run = tool({"--json", "export", "--out", out});
    EXPECT_EQ(run.code, 1);
    QJsonObject chat;
    for (const QJsonValue t : run.json()["tables"].toArray())
        if (t.toObject()["table"] == "ChatMsg") chat = t.toObject();
    // Each unreadable entry carries its own number of lost rows. JSON numbers are doubles in Qt,
    // hence the cast before adding. If 150 rows were lost in two entries, 2850 must have been
    // written to reach the 3000 generated.
    qint64 lost = 0;
    for (const QJsonValue r : chat["unreadable"].toArray())
        lost += static_cast<qint64>(r.toObject()["lost"].toDouble());
    EXPECT_EQ(chat["rowsWritten"].toInt() + lost, 3000) << run.out.toStdString();

    // The same export with standard error on a terminal (script gives it one).
    QProcess terminal;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The passphrase goes through the environment, as kivdb refuses it as an argument and the
    // command below is a plain shell line.
    env.insert("KIV_DB_PASSPHRASE", kPassphrase);
    terminal.setProcessEnvironment(env);
    // The order of the redirections matters: 2>&1 first points standard error at the terminal that
    // script provides, and only then is standard output thrown away. The other way round both
    // would go to /dev/null and no progress would be seen. The last argument discards the
    // transcript that script would otherwise write.
    terminal.start("script", {"-qec",
                              QStringLiteral("%1 --data-dir %2 --uid %3 export --out %4 2>&1 >/dev/null")
                                  .arg(kivdbBinary(), dataDir(), kUid, m_dir.path() + "/tty.jsonl"),
                              "/dev/null"});
    terminal.closeWriteChannel();
    ASSERT_TRUE(terminal.waitForFinished(60000));
    const QString screen = QString::fromUtf8(terminal.readAll());
    // Two shapes are picked out of the screen text: a running count such as 1500/3000 fills groups
    // 1 and 2, and a closing line such as "export 2850 rows" fills group 3.
    const QRegularExpression counter("(\\d+)/(\\d+)|export (\\d+) rows");
    QRegularExpressionMatchIterator it = counter.globalMatch(screen);
    int shown = 0;
    qint64 lastDone = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // An empty group 3 means the running count matched. Only that shape has an expected total
        // to compare with; in both cases the last number seen is kept.
        if (m.captured(3).isEmpty()) {
            EXPECT_LE(m.captured(1).toLongLong(), m.captured(2).toLongLong()) << screen.toStdString();
            lastDone = m.captured(1).toLongLong();
        } else {
            lastDone = m.captured(3).toLongLong();
        }
        ++shown;
    }
    // Without this the loop could find nothing and its comparisons would pass unseen.
    EXPECT_GT(shown, 0) << screen.toStdString();
    // Adds up all tables, not only ChatMsg, because the progress covers the whole export. The
    // numbers of the first run can be used, as both runs read the same damaged store.
    qint64 written = 0;
    for (const QJsonValue t : run.json()["tables"].toArray()) written += t.toObject()["rowsWritten"].toInt();
    EXPECT_EQ(lastDone, written) << "the last count is the rows written: " << screen.toStdString();
}

// The id sequences cannot be read: the salvage is not clean, and says why.
TEST_F(KivdbCommands, SalvageIsNotCleanWhenTheIdSequencesCannotBeRead) {
    generate();
    int pageSize = 0;
    const QList<qint64> pages =
        PageLog::pagesReadBy(store(), kPassphrase, "SELECT * FROM sqlite_sequence", pageSize);
    // The test needs the whole of sqlite_sequence to be hit, and damaging one page does that only
    // if the table fits in one.
    ASSERT_EQ(pages.size(), 1);
    PageLog::damagePages(store(), pages, pageSize, 9);
    const KivdbRun run = tool({"salvage", "--out", m_dir.path() + "/new"});
    // The loss is in bookkeeping, not in messages, yet the status must be 1: a new store with
    // wrong sequences could hand out ids that were used before.
    EXPECT_EQ(run.code, 1) << run.all().toStdString();
    EXPECT_TRUE(run.out.contains("the id sequences could not all be read")) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains("nothing was lost"));
}

TEST_F(KivdbCommands, HistoryOfAConversationWithoutMessagesSaysSo) {
    generate();
    {
        const StoreReader writer(store(), kPassphrase);
        // Adds an entry to the conversation list without any message, with clusterType 1 for a
        // single conversation. The block ends the writer's use of the store before kivdb reads it.
        ASSERT_TRUE(
            writer.exec("INSERT INTO Session(clusterID, clusterType, unreadCount) VALUES(777, 1, 0)"));
    }
    const KivdbRun listed = tool({"history", "777", "--type", "single"});
    EXPECT_EQ(listed.code, 0);
    EXPECT_TRUE(listed.out.contains("conversation 777 (single) has no messages\n"))
        << listed.out.toStdString();
    // 778 was never inserted, so the answer must say that it is missing from the list too. This
    // helps to tell a mistyped id from a conversation that is merely empty.
    const KivdbRun unknown = tool({"history", "778"});
    EXPECT_TRUE(unknown.out.contains(
        "conversation 778 (single) has no messages, and no entry in the conversation list"))
        << unknown.out.toStdString();
    EXPECT_EQ(tool({"history", "778", "--json"}).json()["messages"].toArray().size(), 0);
}

TEST_F(KivdbCommands, InfoShowsWhatASupportEngineerAsksFirst) {
    generate();
    const KivdbRun info = tool({"info", "--check"});
    ASSERT_EQ(info.code, 0) << info.all().toStdString();
    // The labels are padded to 16 characters, so a change of that width in kivdb breaks all of the
    // texts with a label. "held now        no" is matched as a beginning, whatever words follow
    // it.
    for (const QString& expected :
         {QStringLiteral("store           ") + store() + " (encrypted)", QStringLiteral("held now        no"),
          QStringLiteral("PRAGMA key = '<passphrase>';"), QStringLiteral("cipher_compatibility = 3"),
          QStringLiteral("messages        3000 sent"),
          QStringLiteral("table versions  as this build makes them"),
          QStringLiteral("check           ") + store() + ": sound"})
        EXPECT_TRUE(info.out.contains(expected)) << expected.toStdString() << " in\n"
                                                 << info.out.toStdString();
    // The output shows how to open the store with a placeholder in the key statement, and the real
    // passphrase must not stand in its place.
    EXPECT_FALSE(info.all().contains(kPassphrase));
    {
        const StoreReader writer(store(), kPassphrase);
        // Makes one table older than this build, after the first run has seen the versions as they
        // should be.
        ASSERT_TRUE(writer.exec("UPDATE TableVersion SET Version=0 WHERE ID=2"));
    }
    const QJsonObject json = tool({"info", "--json"}).json();
    EXPECT_TRUE(json["tableVersions"].toString().contains("(this build: 1)"))
        << json["tableVersions"].toString().toStdString();
    EXPECT_EQ(json["messages"].toInt(), 3000);
    EXPECT_FALSE(json["heldByAnotherProcess"].toBool());
}

TEST_F(KivdbCommands, VacuumGivesBackTheSpaceOfDeletedRowsAndKeepsEveryOther) {
    generate(kPassphrase, 12000);
    {
        const StoreReader writer(store(), kPassphrase);
        // Keeps only the rows whose localID is a multiple of 4, about a quarter of them. SQLite
        // keeps the freed pages in the file, which gives vacuum something to return.
        ASSERT_TRUE(writer.exec("DELETE FROM ChatMsg WHERE localID % 4 != 0"));
    }
    // Read after the deletion, and by the sqlcipher shell instead of kivdb, so that the proof does
    // not depend on the tool under test. The row count and the summed content lengths must come
    // out the same after the vacuum.
    const QString before = sqlcipherShell(
        store(), "PRAGMA key='" + kPassphrase + "';\nSELECT count(*), sum(length(content)) FROM ChatMsg;");
    // The deletion may still lie in the WAL, so its size belongs to the space used before. A WAL
    // that does not exist counts as 0.
    const qint64 bytesBefore = QFileInfo(store()).size() + QFileInfo(store() + "-wal").size();
    ::chmod(QFile::encodeName(store()).constData(), 0600);
    // kivdb inherits this mask. With 022 a file created in the usual way would become 0644, so
    // finding 0600 at the end shows that the mode was carried over and not just left by a strict
    // mask. The mask belongs to the whole process and is put back right after the run.
    const mode_t mask = ::umask(022);
    const KivdbRun run = tool({"--json", "vacuum"});
    ::umask(mask);
    ASSERT_EQ(run.code, 0) << run.all().toStdString();
    const QJsonObject report = run.json();
    EXPECT_EQ(static_cast<qint64>(report["bytesBefore"].toDouble()), bytesBefore);
    // About a quarter of the messages remains; the limit of one half leaves room for the other
    // tables and for pages that are partly filled.
    EXPECT_LT(report["bytesAfter"].toDouble(), 0.5 * bytesBefore) << "three quarters of the messages went";
    // The size reported afterwards is that of the main file alone.
    EXPECT_EQ(static_cast<qint64>(report["bytesAfter"].toDouble()), QFileInfo(store()).size());
    EXPECT_EQ(sqlcipherShell(store(), "PRAGMA key='" + kPassphrase +
                                          "';\nSELECT count(*), sum(length(content)) FROM ChatMsg;"),
              before);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(store()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(tool({"check"}).code, 0);
}

TEST_F(KivdbCommands, PassphraseFromADescriptorAndANoteOnAFileOthersCanRead) {
    generate();
    const QString file = m_dir.path() + "/passphrase";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kPassphrase.toUtf8() + "\n");
    f.close();
    // The shell opens the file as descriptor 3 and kivdb inherits it, so neither the passphrase
    // nor its file name is among kivdb's arguments.
    const QString line = QStringLiteral("%1 --data-dir %2 --uid %3 --passphrase-fd 3 stats 3<%4")
                             .arg(kivdbBinary(), dataDir(), kUid, file);
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A passphrase in the environment of whoever runs the tests would hide a descriptor that is
    // not read.
    env.remove("KIV_DB_PASSPHRASE");
    shell.setProcessEnvironment(env);
    shell.start("bash", {"-c", line});
    shell.closeWriteChannel();
    ASSERT_TRUE(shell.waitForFinished(60000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    EXPECT_TRUE(QString::fromUtf8(shell.readAllStandardOutput()).contains("(encrypted)"));

    ::chmod(QFile::encodeName(file).constData(), 0644);
    // Mode 644 brings a note on standard error but no failure, so existing scripts go on working.
    // With 600 the note must be gone.
    const KivdbRun open = tool({"--passphrase-file", file, "stats"}, QString());
    EXPECT_EQ(open.code, 0);
    EXPECT_TRUE(open.err.contains("can be read by others than its owner (mode 644)"))
        << open.err.toStdString();
    ::chmod(QFile::encodeName(file).constData(), 0600);
    EXPECT_FALSE(tool({"--passphrase-file", file, "stats"}, QString()).err.contains("others than its owner"));
    // Two sources at once are a usage error, since kivdb would otherwise have to pick one of them
    // without saying so.
    const KivdbRun both = tool({"--passphrase-file", file, "--passphrase-fd", "0", "stats"}, QString());
    EXPECT_EQ(both.code, 64);
}

TEST_F(KivdbCommands, SearchSaysWhenATextHasNoSearchableTermAndTakesATextAfterTwoDashes) {
    generate();
    // Nothing in these texts can be looked up: empty, invisible characters, a quote, punctuation.
    // The last one starts with two dashes itself, and is still taken as text because it follows
    // the separator.
    for (const QString& text :
         // A zero-width space and a lone accent: both left out of the text that search reads.
         {QString(), QStringLiteral("\u200B\u0301"), QStringLiteral("'"), QStringLiteral("-- !")}) {
        SCOPED_TRACE(text.toStdString());
        const KivdbRun run = tool({"search", "--", text});
        EXPECT_EQ(run.code, 64) << run.all().toStdString();
        EXPECT_TRUE(run.err.contains("has no searchable term")) << run.err.toStdString();
        // "No message matches" would suggest that a search took place, and the user would draw the
        // wrong conclusion from it.
        EXPECT_FALSE(run.out.contains("no message matches"));
    }
    // A wrong passphrase is said as such, before the engine could make an index beside the store.
    for (const QString& name : QDir(dataDir() + "/history").entryList(QDir::Files))
        if (name.contains("_search")) QFile::remove(dataDir() + "/history/" + name);
    // Listed after the search files are removed, so that any index made by the failing run shows
    // up as a new name in the comparison.
    const QStringList before = QDir(dataDir() + "/history").entryList(QDir::Files);
    const KivdbRun wrong = tool({"search", "hello"}, "not-the-passphrase");
    EXPECT_EQ(wrong.code, 2);
    EXPECT_TRUE(wrong.err.contains("wrong passphrase (no page of the file decrypts with it)"))
        << wrong.err.toStdString();
    EXPECT_EQ(QDir(dataDir() + "/history").entryList(QDir::Files), before);
    const KivdbRun dash = tool({"search", "--limit", "3", "--", "-1"});
    EXPECT_EQ(dash.code, 0) << dash.all().toStdString();
    EXPECT_FALSE(tool({"search", "-1"}).code == 0) << "without -- a leading dash is an option";
}

// The package installs the manual page and the bash completion, and both know every command that
// kivdb --help lists.
TEST_F(KivdbCommands, ManualPageAndCompletionAreInstalledWithEveryCommand) {
    // Installing below the temporary folder leaves the system untouched and shows just what the
    // install rules deliver.
    const QString prefix = m_dir.path() + "/prefix";
    QProcess install;
    install.start("cmake", {"--install", KIV_BINARY_DIR, "--prefix", prefix});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    QFile manual(prefix + "/share/man/man1/kivdb.1");
    QFile completion(prefix + "/share/bash-completion/completions/kivdb");
    ASSERT_TRUE(manual.open(QIODevice::ReadOnly));
    ASSERT_TRUE(completion.open(QIODevice::ReadOnly));
    const QString manualText = QString::fromUtf8(manual.readAll());
    const QString completionText = QString::fromUtf8(completion.readAll());
    const QString help = runKivdb({"--help"}, QString()).out;
    // Cuts the command list out of the help, from its heading up to the next one. Renaming either
    // heading in kivdb breaks this step.
    const QString listed =
        help.mid(help.indexOf("Commands:"), help.indexOf("Global options:") - help.indexOf("Commands:"));
    QStringList commands;
    // Skips the heading, then takes the first word of each line that is not blank: the command's
    // name, without its description.
    for (const QString& line : listed.split('\n').mid(1))
        if (!line.trimmed().isEmpty()) commands << line.trimmed().section(' ', 0, 0);
    // Guards the loop below, which would pass without checking anything if the list came out
    // empty.
    EXPECT_GE(commands.size(), 13) << listed.toStdString();
    // Takes what stands between the quotes of the completion's commands variable, so the script
    // has to keep this form.
    const QString completed = completionText.section("local commands=\"", 1).section('"', 0, 0);
    for (const QString& command : commands) {
        // Looks for the name right after a bold macro, .B, .BI or .BR, and ends it at a word
        // boundary, so that a longer word with the same beginning does not count.
        EXPECT_TRUE(manualText.contains(QRegularExpression("\\.B[IR]? " + command + "\\b")))
            << command.toStdString() << " in the manual page";
        EXPECT_TRUE(completed.split(' ').contains(command)) << command.toStdString() << " in the completion";
    }
    // The completion offers a command's own options.
    QProcess bash;
    // bash takes the argument after the command string as $0, which is how the script's path gets
    // in without quoting trouble. The variables stand in for what bash sets on Tab: words are
    // counted from 0, so COMP_CWORD=2 is the bare "--" after salvage, and _kivdb leaves its offers
    // in COMPREPLY.
    bash.start(
        "bash",
        {"-c", "source \"$0\"; COMP_WORDS=(kivdb salvage --); COMP_CWORD=2; _kivdb; echo \"${COMPREPLY[*]}\"",
         completion.fileName()});
    ASSERT_TRUE(bash.waitForFinished(10000));
    const QString offered = QString::fromUtf8(bash.readAllStandardOutput());
    // Asks for an option of salvage and for a global one, as the user may type either at this
    // point.
    EXPECT_TRUE(offered.contains("--new-passphrase-file") && offered.contains("--passphrase-fd"))
        << offered.toStdString();
}

}  // namespace
