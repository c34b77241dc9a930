// kivdb rekey and kivdb backup, run as processes: the moves between passphrases with the file names
// following, the copy, the refusals (another process has the store open, a target that exists, a
// missing or empty new passphrase, a wrong current one), and no passphrase in anything printed.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "EngineFixture.h"
#include "KivdbRun.h"
#include "reliability/ReliabilitySupport.h"

namespace {

// Drives kivdb as a child process on a store in a temporary folder and judges it by exit status,
// printed text and the files left behind. Each test starts with generate(), which makes an
// encrypted store under kOld and records its row count in m_messages. Commands go through tool(),
// which also searches the output for both passphrases. StoreReader then opens the files without
// the tool to count rows, and a digest taken before a refused command shows whether the file
// changed.
const QString kOld = QStringLiteral("kivdb-old-passphrase");
const QString kNew = QStringLiteral("kivdb-new-passphrase");

using ToolRun = KivdbRun;

class KivdbMaintenance : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and the test body is then not run, so no test gets as far as
    // starting a tool that was not built.
    void SetUp() override {
        if (!kivdbBuilt()) GTEST_SKIP() << "kivdb is not built here (KIV_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(m_dir.isValid());
        // The file ends in a newline but StoreReader is given kOld without one, so the row counts
        // agree only if the tool leaves the line end out of the key.
        writeFile(QStringLiteral("old.txt"), kOld + "\n");
        writeFile(QStringLiteral("new.txt"), kNew + "\n");
        writeFile(QStringLiteral("empty.txt"), QString());
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    // The S marks an encrypted store: store(true) ends in CH4242S_3.0.db, store(false) in
    // CH4242_3.0.db. The 4242 must stay equal to the --uid that tool() passes.
    QString store(bool encrypted) const {
        return path(QStringLiteral("data/history/CH4242%1_3.0.db").arg(encrypted ? "S" : ""));
    }
    // Returns void because ASSERT_TRUE compiles only in a function without a result.
    void writeFile(const QString& name, const QString& text) const {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    // kivdb --data-dir <dir>/data --uid 4242 [--passphrase-file FILE] args, standard input closed
    // and no passphrase in the environment.
    ToolRun tool(const QStringList& args, const QString& passphraseFile = QString()) const {
        QStringList line = {QStringLiteral("--data-dir"), path(QStringLiteral("data")),
                            QStringLiteral("--uid"), QStringLiteral("4242")};
        // The name is resolved inside m_dir, so callers pass a bare name here but a full path
        // after --new-passphrase-file. Left empty, the option is omitted, as an unencrypted store
        // needs.
        if (!passphraseFile.isEmpty()) line << QStringLiteral("--passphrase-file") << path(passphraseFile);
        const ToolRun run = runKivdb(line + args, QString());
        // EXPECT rather than ASSERT, since this function returns a value; the caller still gets
        // the run to examine.
        EXPECT_FALSE(run.all().contains(kOld)) << run.all().toStdString();
        EXPECT_FALSE(run.all().contains(kNew)) << run.all().toStdString();
        return run;
    }

    void generate() {
        const ToolRun run = tool({QStringLiteral("generate"), QStringLiteral("--conversations"),
                                  QStringLiteral("6"), QStringLiteral("--messages"), QStringLiteral("2000"),
                                  QStringLiteral("--seed"), QStringLiteral("3")},
                                 QStringLiteral("old.txt"));
        ASSERT_EQ(run.code, 0) << run.all().toStdString();
        // Counted from the file, not assumed to be 2000. The floor below also rules out -1, the
        // count an unreadable store gives, which would make later comparisons meaningless.
        m_messages = StoreReader(store(true), kOld).rowCount(QStringLiteral("ChatMsg"));
        ASSERT_GT(m_messages, 1900);
    }

    QTemporaryDir m_dir;
    // Reference count for the tests, 0 until generate() has run.
    int m_messages = 0;
};

TEST_F(KivdbMaintenance, RekeyToANewPassphraseToNoneAndBack) {
    generate();
    ToolRun run = tool({QStringLiteral("rekey"), QStringLiteral("--new-passphrase-file"), path("new.txt")},
                       QStringLiteral("old.txt"));
    ASSERT_EQ(run.code, 0) << run.all().toStdString();
    EXPECT_TRUE(run.out.contains(store(true) + " (encrypted)")) << run.out.toStdString();
    EXPECT_EQ(StoreReader(store(true), kNew).rowCount(QStringLiteral("ChatMsg")), m_messages);
    // -1 means the store could not be read: the old passphrase must stop working once the new one
    // does.
    EXPECT_EQ(StoreReader(store(true), kOld).rowCount(QStringLiteral("ChatMsg")), -1);
    EXPECT_EQ(tool({QStringLiteral("check")}, QStringLiteral("new.txt")).code, 0);

    run = tool({QStringLiteral("rekey"), QStringLiteral("--no-encryption")}, QStringLiteral("new.txt"));
    ASSERT_EQ(run.code, 0) << run.all().toStdString();
    EXPECT_TRUE(run.out.contains(store(false) + " (not encrypted)")) << run.out.toStdString();
    // The renamed store must replace the old file; otherwise the user would have two stores, one
    // still under the earlier passphrase.
    EXPECT_FALSE(QFileInfo::exists(store(true)));
    EXPECT_EQ(StoreReader(store(false), QString()).rowCount(QStringLiteral("ChatMsg")), m_messages);

    // No current passphrase is given, because the previous step left the store unencrypted.
    run = tool({QStringLiteral("rekey"), QStringLiteral("--new-passphrase-file"), path("old.txt"),
                QStringLiteral("--json")});
    ASSERT_EQ(run.code, 0) << run.all().toStdString();
    EXPECT_TRUE(run.out.contains("\"encrypted\":true")) << run.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(store(false)));
    EXPECT_EQ(StoreReader(store(true), kOld).rowCount(QStringLiteral("ChatMsg")), m_messages);
    // Comparing the whole listing, hidden files included, also catches a leftover log, temporary
    // file or earlier name.
    EXPECT_EQ(QDir(path("data/history")).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("CH4242S_3.0.db")});
}

TEST_F(KivdbMaintenance, RekeyRefusals) {
    generate();
    // Taken once for all cases: they share one store, so a case that altered it would spoil those
    // after it.
    const QByteArray digest = Reliability::fileDigest(store(true));
    const struct {
        const char* name;
        QStringList args;
        // File with the current passphrase; the wrong-passphrase case passes new.txt while the
        // store is still under kOld.
        const char* passphraseFile;
        int code;
        const char* said;
    } cases[] = {
        {"empty new passphrase file",
         {"rekey", "--new-passphrase-file", path("empty.txt")},
         "old.txt",
         64,
         "is empty (use --no-encryption"},
        {"no new passphrase and no terminal", {"rekey"}, "old.txt", 64, "give the new passphrase"},
        {"both ways at once",
         {"rekey", "--no-encryption", "--new-passphrase-file", path("new.txt")},
         "old.txt",
         64,
         "exclude each other"},
        {"wrong current passphrase",
         {"rekey", "--no-encryption"},
         "new.txt",
         2,
         "wrong passphrase (no page of the file decrypts with it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = tool(c.args, QString::fromLatin1(c.passphraseFile));
        EXPECT_EQ(run.code, c.code) << run.all().toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromLatin1(c.said))) << run.err.toStdString();
        EXPECT_EQ(Reliability::fileDigest(store(true)), digest);
        // A refused --no-encryption must not leave a decrypted file behind.
        EXPECT_FALSE(QFileInfo::exists(store(false)));
    }
}

TEST_F(KivdbMaintenance, BackupWritesACopyOnce) {
    generate();
    const QString copy = path(QStringLiteral("copy.db"));
    ToolRun run = tool({QStringLiteral("backup"), QStringLiteral("--out"), copy}, QStringLiteral("old.txt"));
    ASSERT_EQ(run.code, 0) << run.all().toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("written to ") + copy)) << run.out.toStdString();
    // Opening the copy with kOld shows that the backup stays encrypted under the store's own
    // passphrase.
    const StoreReader reader(copy, kOld);
    EXPECT_EQ(reader.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(reader.rowCount(QStringLiteral("ChatMsg")), m_messages);
    // Without a -wal beside it, the copy is complete as a single file.
    EXPECT_FALSE(QFileInfo::exists(copy + "-wal"));

    const QByteArray digest = Reliability::fileDigest(copy);
    // Same target again: the first copy must survive byte for byte.
    run = tool({QStringLiteral("backup"), QStringLiteral("--out"), copy}, QStringLiteral("old.txt"));
    EXPECT_EQ(run.code, 73) << "a target that exists has its own status";
    EXPECT_TRUE(run.err.contains(QStringLiteral("exists"))) << run.err.toStdString();
    EXPECT_EQ(Reliability::fileDigest(copy), digest);
    run = tool({QStringLiteral("backup")}, QStringLiteral("old.txt"));
    EXPECT_EQ(run.code, 64);
}

// A host application (here the sqlcipher shell, with the store open and its write lock taken)
// keeps both commands off the store.
TEST_F(KivdbMaintenance, BothRefuseAStoreAnotherProcessHasOpen) {
    generate();
    QProcess host;
    host.start(QStringLiteral("sqlcipher"), {QStringLiteral("-batch"), store(true)});
    ASSERT_TRUE(host.waitForStarted(10000));
    // The key has to come before anything that reads the file. BEGIN IMMEDIATE takes the write
    // lock without changing a row, and the SELECT prints a marker once the shell has gone past it.
    host.write(QStringLiteral("PRAGMA key='%1';\nBEGIN IMMEDIATE;\nSELECT 'open';\n").arg(kOld).toUtf8());
    ASSERT_TRUE(host.waitForReadyRead(10000));
    ASSERT_TRUE(QString::fromUtf8(host.readAll()).contains("open"));
    // Taken after the shell has opened the store, so only the refused commands could account for a
    // difference.
    const QByteArray digest = Reliability::fileDigest(store(true));

    const QString copy = path(QStringLiteral("copy.db"));
    // Rekey stays first: commands[0] is run again at the end.
    const QStringList commands[] = {
        {QStringLiteral("rekey"), QStringLiteral("--new-passphrase-file"), path("new.txt")},
        {QStringLiteral("backup"), QStringLiteral("--out"), copy},
    };
    for (const QStringList& command : commands) {
        SCOPED_TRACE(command.front().toStdString());
        const ToolRun run = tool(command, QStringLiteral("old.txt"));
        EXPECT_EQ(run.code, 75) << "held by another process: try again later; " << run.all().toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("another process holds ") + store(true)))
            << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("try again later")));
    }
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_EQ(Reliability::fileDigest(store(true)), digest);
    host.write("COMMIT;\n");
    // End of input makes the shell exit, and waiting for that ensures its locks are gone before
    // the retry.
    host.closeWriteChannel();
    ASSERT_TRUE(host.waitForFinished(10000));

    // The same command now succeeds, so the refusal came from the other process and not from the
    // arguments.
    const ToolRun run = tool(commands[0], QStringLiteral("old.txt"));
    EXPECT_EQ(run.code, 0) << run.all().toStdString();
}

}  // namespace
