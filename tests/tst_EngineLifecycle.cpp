// The engine object, its worker thread, init and the opening of the user's store.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "KivUtils/KivUtils.h"
#include "StartGate.h"
#include "TestRecords.h"

using KivEngine::DataBaseEngine;

namespace {

// Tests that manage the engine themselves: a data directory and settings, no engine yet.
class EngineLifecycle : public ::testing::Test {
protected:
    // The directory and passphrase are set before any test creates the engine, since init names
    // and keys the store from them.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        KivUtils::setServer2path(dir.path());
        KivEngine::setDataBasePassphrase(EngineTest::kPassphrase);
    }
    // The engine is released before its settings are unset. A test that has already released it is
    // no problem, because a second release does nothing.
    void TearDown() override {
        DataBaseEngine::release();
        KivEngine::setDataBasePassphrase(QString());
        KivUtils::setServer2path(QString());
    }
    // The "S" marks an encrypted store: user 31 gives CH31S_3.0.db with a passphrase and
    // CH31_3.0.db without one.
    QString storePath(quint64 uid, bool encrypted = true) const {
        return QStringLiteral("%1/history/CH%2%3_3.0.db").arg(dir.path()).arg(uid).arg(encrypted ? "S" : "");
    }
    // Reads the whole file and hashes it, so that a test can tell whether any byte changed. A file
    // that cannot be opened gives an empty array.
    static QByteArray fileHash(const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    }
    QTemporaryDir dir;
};

TEST_F(EngineLifecycle, InstanceIsOneEngineOnOneNamedWorkerThread) {
    DataBaseEngine* first = DataBaseEngine::instance();
    EXPECT_EQ(DataBaseEngine::instance(), first);
    // A QObject's thread is the one its queued calls run in, so the engine must have been moved to
    // the worker and not left with the caller.
    ASSERT_NE(first->thread(), QThread::currentThread());
    EXPECT_EQ(first->thread()->objectName(), QString("QThread-DataBaseEngineImpl"));
    EXPECT_TRUE(first->thread()->isRunning());

    // metaObject is virtual and reports the implementing class behind the exported pointer. The
    // signal is looked up by its normalized signature, without spaces or parameter names, and a
    // missing one gives -1.
    const QMetaObject* meta = first->metaObject();
    EXPECT_STREQ(meta->className(), "DataBaseEngineImpl");
    const int index = meta->indexOfSignal("updateClusterInfoAlias(quint64,quint64,QString)");
    ASSERT_GE(index, 0);
    EXPECT_EQ(meta->method(index).parameterNames(), (QList<QByteArray>{"uid", "clusterId", "alias"}));
    EXPECT_STREQ(meta->superClass()->className(), "QObject")
        << "the exported class has no meta-object of its own";

    // A QPointer turns null when its object is destroyed, so it can be checked after release, when
    // the plain engine pointer may no longer be used.
    QPointer<QThread> worker = first->thread();
    DataBaseEngine::release();
    EXPECT_TRUE(worker.isNull()) << "release deletes the worker thread";
    DataBaseEngine::release();  // nothing left: does nothing

    DataBaseEngine* second = DataBaseEngine::instance();
    EXPECT_TRUE(second->thread()->isRunning());
    EXPECT_EQ(second->thread()->objectName(), QString("QThread-DataBaseEngineImpl"));
}

// The threads of this process, as the kernel lists them.
int threadCount() {
    // Linux keeps one directory per thread under /proc/self/task, so counting the entries without
    // "." and ".." counts the threads.
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// When release returns, every thread the engine started has ended (its worker, the checkpointer,
// the search worker, the table version write): none is left to run while the host exits.
TEST_F(EngineLifecycle, ReleaseLeavesNoThreadOfTheEngineRunning) {
    QThreadPool::globalInstance()->waitForDone();  // no idle pool thread of an earlier test
    // The count is taken before the engine exists and serves as the baseline. An idle pool thread
    // included here could expire during the test and make the final count differ.
    const int before = threadCount();
    DataBaseEngine* engine = DataBaseEngine::instance();
    engine->init(4242);
    // Writing from a second thread makes the engine serve a thread other than the one that ran
    // init. The thread is joined before the final count, so it cannot be mistaken for one of the
    // engine's.
    std::thread writer([engine] {
        EXPECT_TRUE(engine->addChatMsg({makeMsg(KivEngine::ClusterID(1, KivEngine::ClusterType_Group), 1,
                                                KivEngine::ChatMsg::Success, QStringLiteral("hi"))}));
    });
    writer.join();
    std::vector<std::shared_ptr<KivEngine::ChatMsg>> hits;
    EXPECT_TRUE(KivEngine::searchChatMsgs(QStringLiteral("hi"), hits, -1));
    DataBaseEngine::release();
    // The worker is a QThread, whose system thread may take a moment to go after wait() returns.
    for (int i = 0; i < 200 && threadCount() != before; ++i) QThread::msleep(10);
    // The loop above polls for at most 200 times 10 ms, about 2 seconds, and stops as soon as the
    // counts match. A thread that keeps running therefore fails the test instead of hanging it.
    EXPECT_EQ(threadCount(), before);
}

TEST_F(EngineLifecycle, StoreIsNamedFromUidAndPassphraseAndUsesWal) {
    struct Case {
        const char* passphrase;
        bool encrypted;
    } cases[] = {{EngineTest::kPassphrase, true}, {"", false}};
    // An empty passphrase counts as none, so the second round expects CH77_3.0.db where the first
    // expects CH77S_3.0.db.
    for (const Case& c : cases) {
        KivEngine::setDataBasePassphrase(c.passphrase);
        DataBaseEngine::instance()->init(77);
        DataBaseEngine::release();  // waits for the background work
        const QString path = storePath(77, c.encrypted);
        ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
        StoreReader store(path, c.passphrase);
        // WAL mode is recorded in the database file itself, so a separate connection sees it after
        // the engine has gone.
        EXPECT_EQ(store.scalar("PRAGMA journal_mode").toString(), QString("wal"));
        EXPECT_EQ(store.rowCount("TableVersion"), 15) << "release waited for the table versions";
        QFile::remove(path);
    }
}

TEST_F(EngineLifecycle, ThreadAskingBeforeInitAndBeforeTheDirectoryRetriesLater) {
    DataBaseEngine* engine = DataBaseEngine::instance();
    LogCapture log;
    quint64 time = 5;
    // SQLite can create a missing file but not a missing directory, and the query does not make
    // one either. Creating it is left to init.
    EXPECT_FALSE(engine->querySnapTime(time)) << "no history directory yet: no connection";
    EXPECT_TRUE(log.contains(QtWarningMsg, "sql fail: no database connection"));
    EXPECT_FALSE(QFile::exists(dir.path() + "/history"));

    engine->init(31);
    EXPECT_TRUE(engine->querySnapTime(time)) << "the failed open was not kept";
    // The variable started at 5, so 0 shows that the query wrote the value of a new store.
    EXPECT_EQ(time, 0u);
    EXPECT_TRUE(QFile::exists(storePath(31)));
    // The early attempt ran as user 0, and it must not leave a file behind.
    EXPECT_FALSE(QFile::exists(storePath(0)));
}

TEST_F(EngineLifecycle, ThreadAskingBeforeInitOpensUserZero) {
    // With the directory in place, the early open succeeds and SQLite creates the file. The uid is
    // still 0 before init, and without init no tables are made, so the query itself is what fails.
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/history"));
    DataBaseEngine* engine = DataBaseEngine::instance();
    quint64 time = 0;
    LogCapture log;
    EXPECT_FALSE(engine->querySnapTime(time)) << "user 0's file has no tables";
    EXPECT_TRUE(QFile::exists(storePath(0)));
    EXPECT_TRUE(log.contains(QtWarningMsg, "sql fail: no such table: SnapTime"));
}

TEST_F(EngineLifecycle, HistoryDirectoryThatCannotBeMadeLeavesTheEngineWithoutTables) {
    // A regular file stands where a parent directory is needed, so creating the path fails
    // whatever rights the test runs with.
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    KivUtils::setServer2path(dir.filePath("blocker/data"));
    LogCapture log;
    DataBaseEngine* engine = DataBaseEngine::instance();
    engine->init(5);
    EXPECT_TRUE(log.contains(QtWarningMsg, "Can't create history dir"));
    EXPECT_TRUE(log.contains(QtWarningMsg, "generateDbFile fail"));
    // The message text alone does not show that the log entry carries its source position, so the
    // matching entry's file and line are checked too.
    for (const LogEntry& e : log.entries()) {
        if (e.message.contains("generateDbFile fail")) {
            EXPECT_TRUE(e.file.endsWith("DataBaseEngineImpl.cpp")) << e.file.toStdString();
            EXPECT_GT(e.line, 0);
        }
    }
    quint64 time = 0;
    // After a failed init the engine can still be called: reads and writes return false.
    EXPECT_FALSE(engine->updateSnapTime(1));
    EXPECT_FALSE(engine->querySnapTime(time));
}

TEST_F(EngineLifecycle, UnreadableStoresGiveLoggedFailuresAndStayUntouched) {
    // A store keyed with another passphrase, and a file of random bytes where the store should be.
    KivEngine::setDataBasePassphrase("the-right-one");
    DataBaseEngine::instance()->init(9);
    DataBaseEngine::release();
    QFile noise(storePath(10));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/history"));
    ASSERT_TRUE(noise.open(QIODevice::WriteOnly));
    // The bytes follow from the index by unsigned arithmetic, which wraps instead of overflowing,
    // so each run writes the same 64 KiB.
    QByteArray bytes(64 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
    noise.write(bytes);
    noise.close();

    for (quint64 uid : {quint64(9), quint64(10)}) {
        SCOPED_TRACE(uid);
        // The hash is taken before the engine touches the file and compared after release, when
        // nothing of the engine is left that could still write to it.
        const QByteArray before = fileHash(storePath(uid));
        KivEngine::setDataBasePassphrase("a-wrong-one");
        LogCapture log;
        DataBaseEngine* engine = DataBaseEngine::instance();
        engine->init(uid);
        quint64 time = 0;
        EXPECT_FALSE(engine->querySnapTime(time));
        EXPECT_FALSE(engine->updateSnapTime(3));
        DataBaseEngine::release();
        EXPECT_TRUE(log.contains(QtWarningMsg, "sql fail: file is encrypted or is not a database"));
        EXPECT_FALSE(log.containsAnywhere("a-wrong-one")) << "the passphrase is never logged";
        EXPECT_EQ(fileHash(storePath(uid)), before);
    }
}

TEST_F(EngineLifecycle, FailedStatementLogLineCarriesItsSource) {
    DataBaseEngine* engine = DataBaseEngine::instance();
    engine->init(12);
    // The table is dropped through a separate connection after init, so the engine has an open
    // store whose next statement on SnapTime fails. The temporary reader closes at the end of this
    // line.
    StoreReader(storePath(12), EngineTest::kPassphrase).exec("DROP TABLE SnapTime");
    LogCapture log;
    EXPECT_FALSE(engine->updateSnapTime(1));
    const auto entries = log.entries();
    // Exactly one entry means that a failure is reported once, not again by each layer it passes
    // through. The 1 in parentheses is SQLite's general error code.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, QtWarningMsg);
    EXPECT_EQ(entries[0].message, QString("\"sql fail: no such table: SnapTime (1)\""))
        << "one quoted string: the default message output shows it in double quotes";
    EXPECT_TRUE(entries[0].file.endsWith("SyncMarkerStore.cpp")) << entries[0].file.toStdString();
    EXPECT_GT(entries[0].line, 0);
    EXPECT_TRUE(entries[0].function.contains("updateSnapTime")) << entries[0].function.toStdString();
}

// A plain TEST has no fixture to clean up after it, so the settings are made and unset in the
// body.
TEST(EngineLifecycleConcurrency, TwelveThreadsOpenTheirConnectionsAtOnce) {
    QTemporaryDir dir;
    KivUtils::setServer2path(dir.path());
    KivEngine::setDataBasePassphrase(EngineTest::kPassphrase);
    DataBaseEngine* engine = DataBaseEngine::instance();
    engine->init(3);
    constexpr int kThreads = 12;
    StartGate gate(kThreads);
    // Each thread writes its own element. A vector of bool would pack several flags into one byte,
    // and neighbouring threads would then race on it.
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            gate.arriveAndWait();
            quint64 time = 1;
            // The query must replace the 1 with 0. The write then stores 0 again, so a thread that
            // reads later still finds the value it expects, in whatever order the twelve run.
            ok[i] = engine->querySnapTime(time) && time == 0 && engine->updateSnapTime(0);
        });
    }
    for (auto& t : threads) t.join();
    // All threads are joined first, because none may use the engine pointer once release has run.
    DataBaseEngine::release();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ok[i], 1) << "thread " << i;
    KivEngine::setDataBasePassphrase(QString());
    KivUtils::setServer2path(QString());
}

}  // namespace
