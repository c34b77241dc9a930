// The settings: passphrase, data directory and busy time-out, with their fallbacks.
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <thread>

#include "EngineFixture.h"
#include "KivUtils/KivUtils.h"

using KivEngine::DataBaseEngine;

namespace {

// These settings and environment variables belong to the whole process, so TearDown has to unset
// them for the next test. The temporary directory is a member and outlives TearDown, so the engine
// is gone before the files are removed.
class DataBaseSettings : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override {
        DataBaseEngine::release();
        KivEngine::setDataBasePassphrase(QString());
        KivEngine::setDataBaseBusyTimeout(-1);
        KivUtils::setServer2path(QString());
        qunsetenv("KIV_DB_PASSPHRASE");
        qunsetenv("KIV_DATA_DIR");
    }
    QTemporaryDir dir;
};

TEST_F(DataBaseSettings, PassphraseIsOneLiteralWhateverItHolds) {
    // Quotes cannot end the key text early: the whole passphrase keys the file.
    const QString passphrases[] = {"it's a 'test'", "x'; PRAGMA key='y", "'", "plain"};
    KivUtils::setServer2path(dir.path());
    // Each passphrase gets its own user and file, 1 to 4. The uid is also the time written, so
    // reading it back ties the value to that store.
    quint64 uid = 1;
    for (const QString& passphrase : passphrases) {
        SCOPED_TRACE(passphrase.toStdString());
        KivEngine::setDataBasePassphrase(passphrase);
        DataBaseEngine* engine = DataBaseEngine::instance();
        engine->init(uid);
        ASSERT_TRUE(engine->updateSnapTime(uid));
        DataBaseEngine::release();

        const QString path = QStringLiteral("%1/history/CH%2S_3.0.db").arg(dir.path()).arg(uid);
        EXPECT_EQ(StoreReader(path, passphrase).scalar("SELECT Time FROM SnapTime").toULongLong(), uid);
        // "y" is the key the second passphrase would set if its quote ended the literal and the
        // rest ran as a statement.
        EXPECT_FALSE(StoreReader(path, "y").scalar("SELECT Time FROM SnapTime").isValid());
        ++uid;
    }
}

TEST_F(DataBaseSettings, UnsetSettingsComeFromTheEnvironment) {
    qputenv("KIV_DATA_DIR", (dir.path() + "/fromenv/").toUtf8());
    qputenv("KIV_DB_PASSPHRASE", "env-passphrase");
    EXPECT_EQ(KivUtils::getServer2path(), dir.path() + "/fromenv") << "no trailing separator";
    DataBaseEngine::instance()->init(8);
    // Release waits for the background write of the table versions, which the row count below
    // depends on.
    DataBaseEngine::release();
    const QString path = dir.path() + "/fromenv/history/CH8S_3.0.db";
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_EQ(StoreReader(path, "env-passphrase").rowCount("TableVersion"), 15);

    // A setting wins over the environment.
    KivUtils::setServer2path(dir.path() + "/set");
    // KIV_DATA_DIR is still set at this point, so the result shows precedence and not just a
    // missing variable.
    EXPECT_EQ(KivUtils::getServer2path(), dir.path() + "/set");
}

TEST_F(DataBaseSettings, DefaultsWithNeitherSettingNorEnvironment) {
    EXPECT_EQ(KivUtils::getServer2path(),
              QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)));
    // No passphrase: a plaintext file named without "S".
    KivUtils::setServer2path(dir.path());
    DataBaseEngine::instance()->init(2);
    DataBaseEngine::release();
    const QString path = dir.path() + "/history/CH2_3.0.db";
    ASSERT_TRUE(QFile::exists(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // An SQLite header is these 15 characters and a zero byte, 16 in all, readable only in an
    // unencrypted file.
    EXPECT_TRUE(file.read(16).startsWith("SQLite format 3"));
}

using DataBaseSettingsConcurrency = EngineTest;

// With the busy time-out a write waits for another connection's lock; with 0 it fails at once.
TEST_F(DataBaseSettingsConcurrency, BusyTimeoutMakesWritesWaitForALock) {
    const StoreReader holder = reader();
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    // The main thread blocks in the write below, so another thread has to end the lock. It is
    // joined before the holder is used again.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.exec("COMMIT");
    });
    EXPECT_TRUE(engine->updateSnapTime(11)) << "the default 5000 ms covers the 300 ms lock";
    release.join();

    KivEngine::setDataBaseBusyTimeout(0);
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    bool result = true;
    LogCapture log;
    // Joining at once keeps the lock held until the write has returned, and makes it safe to read
    // the result afterwards.
    std::thread([&] { result = engine->updateSnapTime(12); }).join();  // a new thread opens with 0 ms
    holder.exec("COMMIT");
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.contains(QtWarningMsg, "sql fail: database is locked"));
}

}  // namespace
