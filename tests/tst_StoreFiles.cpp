// The files the engine makes: where the store lies (a data directory may hold any text, "%1"
// included) and who may read it (the history directory 0700, the store and its -wal and -shm 0600,
// whatever the process umask; a history directory that exists keeps its mode), through every path
// that makes a file of the user's messages: init, the search index, a passphrase change either way,
// a backup, and kivdb's export and salvage. And the lock probes other programs' connections are
// found with.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <vector>

#include "EngineFixture.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "KivDataBaseEngine/StoreMaintenance.h"
#include "KivUtils/KivUtils.h"
#include "connection/StoreFiles.h"
#include "reliability/ReliabilitySupport.h"

using namespace KivEngine;

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    if (stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the umask a host commonly runs with for the test's time, and the engine's settings.
class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_umask = umask(022);
    }
    void TearDown() override {
        DataBaseEngine::release();
        umask(m_umask);
        setDataBasePassphrase(QString());
        KivUtils::setServer2path(QString());
    }

    // Starts an engine on dataDir and writes one message, so that the log and its index exist.
    void startAndWrite(const QString& dataDir, const QString& passphrase) {
        KivUtils::setServer2path(dataDir);
        setDataBasePassphrase(passphrase);
        DataBaseEngine* engine = DataBaseEngine::instance();
        engine->init(4242);
        ASSERT_TRUE(engine->addChatMsg({Reliability::message(ClusterID(1, ClusterType_Group), 1,
                                                             ChatMsg::Success, QStringLiteral("hi"))}));
    }

    QTemporaryDir m_dir;
    mode_t m_umask = 0;
};

}  // namespace

TEST_F(StoreFiles, NewFilesAreTheUsersAloneWhateverTheUmask) {
    struct Case {
        const char* passphrase;
        const char* file;
    } cases[] = {{"secret", "CH4242S_3.0.db"}, {"", "CH4242_3.0.db"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString dataDir = m_dir.path() + QStringLiteral("/data-") + QString::fromLatin1(c.file);
        startAndWrite(dataDir, QString::fromLatin1(c.passphrase));
        const QString store = dataDir + QStringLiteral("/history/") + QString::fromLatin1(c.file);
        EXPECT_EQ(modeOf(dataDir + QStringLiteral("/history")), 0700u);
        EXPECT_EQ(modeOf(store), 0600u);
        EXPECT_EQ(modeOf(store + QStringLiteral("-wal")), 0600u);
        EXPECT_EQ(modeOf(store + QStringLiteral("-shm")), 0600u);
        DataBaseEngine::release();
    }
}

TEST_F(StoreFiles, AnExistingHistoryDirectoryKeepsItsMode) {
    const QString dataDir = m_dir.path() + QStringLiteral("/data");
    ASSERT_TRUE(QDir().mkpath(dataDir + QStringLiteral("/history")));
    ASSERT_EQ(chmod(QFile::encodeName(dataDir + QStringLiteral("/history")).constData(), 0750), 0);
    startAndWrite(dataDir, QStringLiteral("secret"));
    EXPECT_EQ(modeOf(dataDir + QStringLiteral("/history")), 0750u);
    EXPECT_EQ(modeOf(dataDir + QStringLiteral("/history/CH4242S_3.0.db")), 0600u);
}

// Place markers in the data directory are text like any other: the name is built in one pass.
TEST_F(StoreFiles, DataDirectoryWithPlaceMarkersNamesTheStoreExactly) {
    for (const char* name : {"%1", "a%2b", "%3%1", "%L1 %99"}) {
        SCOPED_TRACE(name);
        const QString dataDir = m_dir.path() + QLatin1Char('/') + QString::fromLatin1(name);
        startAndWrite(dataDir, QStringLiteral("secret"));
        DataBaseEngine::release();
        const QStringList files = QDir(dataDir + QStringLiteral("/history")).entryList(QDir::Files);
        EXPECT_TRUE(files.contains(QStringLiteral("CH4242S_3.0.db"))) << files.join(' ').toStdString();
        const StoreReader store(dataDir + QStringLiteral("/history/CH4242S_3.0.db"),
                                QStringLiteral("secret"));
        EXPECT_EQ(store.rowCount(QStringLiteral("ChatMsg")), 1);
    }
}

// Every file and folder a path makes, under umask 022: files 0600, folders 0700.
TEST_F(StoreFiles, EveryPathMakesPrivateFilesAndFolders) {
    const QString dataDir = m_dir.path() + QStringLiteral("/made/data");
    const QString history = dataDir + QStringLiteral("/history");
    const QString encrypted = history + QStringLiteral("/CH4242S_3.0.db");
    const QString plain = history + QStringLiteral("/CH4242_3.0.db");
    const auto withLog = [](const QString& store) {
        return QStringList{store, store + QStringLiteral("-wal"), store + QStringLiteral("-shm")};
    };
    const auto search = [] {
        std::vector<std::shared_ptr<ChatMsg>> hits;
        EXPECT_TRUE(searchChatMsgs(QStringLiteral("hi"), hits, -1));
        EXPECT_EQ(hits.size(), 1u);
        // A search does not wait for the index, which is made in the background: its files are
        // there once a rebuild has returned.
        EXPECT_TRUE(rebuildSearchIndex());
    };
    const auto kivdb = [&](const QStringList& args) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_DB_PASSPHRASE"), QStringLiteral("secret"));
        tool.setProcessEnvironment(env);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral(KIV_BINARY_DIR "/tools/kivdb/kivdb"),
                   QStringList{QStringLiteral("--data-dir"), dataDir, QStringLiteral("--uid"),
                               QStringLiteral("4242")} +
                       args);
        tool.closeWriteChannel();
        EXPECT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(tool.exitCode(), 0) << tool.readAll().toStdString();
    };
    const QString out = m_dir.path() + QStringLiteral("/out");
    struct Step {
        const char* what;
        std::function<void()> run;
        QStringList made;
    } steps[] = {
        {"init", [&] { startAndWrite(dataDir, QStringLiteral("secret")); },
         QStringList{m_dir.path() + QStringLiteral("/made"), dataDir, history} + withLog(encrypted)},
        {"search index", search, withLog(history + QStringLiteral("/CH4242S_3.0_search.db"))},
        {"backup",
         [&] {
             ASSERT_TRUE(QDir().mkpath(out));
             EXPECT_TRUE(backupDataBase(out + QStringLiteral("/backup.db")));
         },
         {out + QStringLiteral("/backup.db")}},
        {"kivdb export",
         [&] {
             DataBaseEngine::release();
             kivdb(
                 {QStringLiteral("export"), QStringLiteral("--out"), out + QStringLiteral("/export.jsonl")});
         },
         {out + QStringLiteral("/export.jsonl")}},
        {"kivdb salvage",
         [&] {
             kivdb({QStringLiteral("salvage"), QStringLiteral("--out"),
                    out + QStringLiteral("/salvaged/data")});
         },
         {out + QStringLiteral("/salvaged"), out + QStringLiteral("/salvaged/data"),
          out + QStringLiteral("/salvaged/data/history"),
          out + QStringLiteral("/salvaged/data/history/CH4242S_3.0.db")}},
        {"passphrase change to none",
         [&] {
             ASSERT_TRUE(changeDataBasePassphrase(4242, QStringLiteral("secret"), QString()));
             startAndWrite(dataDir, QString());
             search();
         },
         withLog(plain) + withLog(history + QStringLiteral("/CH4242_3.0_search.db"))},
        {"passphrase change to one",
         [&] {
             DataBaseEngine::release();
             ASSERT_TRUE(changeDataBasePassphrase(4242, QString(), QStringLiteral("again")));
             startAndWrite(dataDir, QStringLiteral("again"));
         },
         withLog(encrypted)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        for (const QString& path : step.made) {
            SCOPED_TRACE(path.toStdString());
            ASSERT_TRUE(QFileInfo::exists(path));
            EXPECT_EQ(modeOf(path), QFileInfo(path).isDir() ? 0700u : 0600u);
        }
    }
}

namespace {

// A child process that takes shared locks on bytes of its own file: `locks` of them held for good
// (with churn false) or taken and dropped over and over (churn true). It writes one byte once its
// held locks are in place and runs until killed.
pid_t lockingProcess(const QString& path, int locks, bool churn, int ready) {
    const QByteArray name = QFile::encodeName(path);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT, 0600);
    const auto set = [fd](int byte, short type) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = 2 * byte;  // a gap between them: one lock each, never merged
        lock.l_len = 1;
        ::fcntl(fd, F_SETLK, &lock);
    };
    if (!churn)
        for (int byte = 0; byte < locks; ++byte) set(byte, F_RDLCK);
    const char one = 1;
    if (::write(ready, &one, 1) != 1) _exit(1);
    for (;;) {
        if (!churn) {
            ::pause();
            continue;
        }
        for (int byte = 0; byte < locks; ++byte) set(byte, F_RDLCK);
        for (int byte = 0; byte < locks; ++byte) set(byte, F_UNLCK);
    }
}

}  // namespace

// A lock another process holds throughout is found every time, while the system's list of locks is
// long (several pages) and other processes take and drop locks all the time beside it.
TEST(StoreFileLocks, AHeldLockIsFoundWhileOtherLocksComeAndGo) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> children;
    const QString store = dir.filePath(QStringLiteral("store.db"));
    children.push_back(lockingProcess(store, 1, false, ready[1]));
    for (int i = 0; i < 6; ++i)
        children.push_back(
            lockingProcess(dir.filePath(QStringLiteral("held%1").arg(i)), 40, false, ready[1]));
    for (int i = 0; i < 6; ++i)
        children.push_back(
            lockingProcess(dir.filePath(QStringLiteral("churn%1").arg(i)), 20, true, ready[1]));
    for (size_t i = 0; i < children.size(); ++i) {
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    const pid_t holder = children.front();
    int missed = 0;
    int missedByHolder = 0;
    for (int probe = 0; probe < 100; ++probe) {
        if (!StoreFiles::lockedByAnotherProcess(store)) ++missed;
        if (!StoreFiles::lockedByProcess(holder, store)) ++missedByHolder;
    }
    EXPECT_FALSE(StoreFiles::lockedByProcess(::getpid(), store));
    for (pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(missed, 0) << "of 100 probes";
    EXPECT_EQ(missedByHolder, 0) << "of 100 probes";
    // Once the holder has gone its lock has too.
    EXPECT_FALSE(StoreFiles::lockedByAnotherProcess(store));
}
