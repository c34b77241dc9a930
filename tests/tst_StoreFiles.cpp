// The files the engine makes: where the store lies (a data directory may hold any text, "%1"
// included) and who may read it (the history directory 0700, the store and its -wal and -shm 0600,
// whatever the process umask; a history directory that exists keeps its mode).
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>

#include "EngineFixture.h"
#include "KivUtils/KivUtils.h"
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
