// I/O faults: a writer process (FaultWriter) runs under a shim (IoFaultShim) that makes one write or
// sync of the store's files fail with EIO or ENOSPC at a chosen call, once or from then on. After
// every run a later start without the shim must find a sound store: integrity ok, every table and
// index, every batch reported stored there whole, no batch there in part, and the store writable.
// The points are every call of a first start, spread points of a run of small batches of every
// kind, and large message batches that spill to the log before they commit.
//
// Sanitizer builds run the suite too: the shim then comes before the sanitizer runtime in the
// writer's library list, which ASan accepts once verify_asan_link_order=0 is set for the writer.
// The long form (scripts/soak) tries both errors at every call and more points.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <map>

#include "EngineFixture.h"
#include "KivCommonEngine/Session.h"
#include "KivUtils/KivUtils.h"
#include "TestRecords.h"
#include "reliability/ReliabilitySupport.h"

extern char** environ;

using namespace KivEngine;
using Reliability::figure;

namespace {

constexpr quint64 kUid = 4242;
const char kPassphrase[] = "fault-passphrase-not-a-secret";

struct Fault {
    long at = -1;  // -1: count only
    bool lasting = false;
    bool noSpace = false;  // ENOSPC, else EIO
};

// What one writer run said.
struct WriterRun {
    bool exitedCleanly = false;
    long calls = -1;                                // counted by the shim
    std::map<std::pair<char, qint64>, int> stored;  // batches reported true -> size
    int failed = 0;                                 // batches reported false
    QSet<QPair<char, qint64>> failedBatches;        // their kinds and numbers
};

// The figures over the whole program.
struct Figures {
    qint64 runs = 0, batches = 0, failedBatches = 0, rowsChecked = 0, rowsLost = 0, partialBatches = 0;
    qint64 failedFoundWhole = 0;  // reported false, yet stored whole (a commit whose last sync failed)
};
Figures g_figures;

// The time a writer run gets before it counts as hung.
int writerSeconds() {
    return Reliability::sized("KIV_FAULT_WRITER_SECONDS", 60);
}

WriterRun runWriter(const QString& dataDir, const QStringList& args, const Fault& fault,
                    int seconds = writerSeconds()) {
    WriterRun run;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    const QByteArray logPath = QFile::encodeName(dataDir + QStringLiteral("/writer.log"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);

    std::vector<QByteArray> argBytes = {QByteArray(KIV_FAULT_WRITER), QFile::encodeName(dataDir)};
    for (const QString& a : args) argBytes.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envBytes;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        if (entry.startsWith("KIV_") || entry.startsWith("LD_PRELOAD=") || entry.startsWith("ASAN_OPTIONS="))
            continue;
        envBytes.push_back(entry);
    }
    envBytes.push_back(QByteArray("KIV_DB_PASSPHRASE=") + kPassphrase);
    envBytes.push_back(QByteArray("LD_PRELOAD=") + KIV_FAULT_SHIM);
    envBytes.push_back("KIV_FAULT_PATH=/history/CH");
    envBytes.push_back("KIV_FAULT_AT=" + QByteArray::number(static_cast<qlonglong>(fault.at)));
    envBytes.push_back(QByteArray("KIV_FAULT_LASTING=") + (fault.lasting ? "1" : "0"));
    envBytes.push_back(QByteArray("KIV_FAULT_ERRNO=") + (fault.noSpace ? "ENOSPC" : "EIO"));
    envBytes.push_back("ASAN_OPTIONS=" + qgetenv("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    envBytes.push_back("QT_LOGGING_RULES=*.debug=false");
    std::vector<char*> env;
    for (QByteArray& e : envBytes) env.push_back(e.data());
    env.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, KIV_FAULT_WRITER, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        ADD_FAILURE() << "cannot start " << KIV_FAULT_WRITER;
        return run;
    }
    // A writer that hangs under a fault must not use up the whole test's time: it gets a deadline,
    // then SIGKILL and a failure that says so.
    const QDeadlineTimer deadline(std::chrono::seconds{seconds});
    QByteArray output;
    char buffer[4096];
    bool hung = false;
    for (bool open = true; open;) {
        pollfd readable{pipeFds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(std::max<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            hung = deadline.hasExpired();
            break;
        }
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            open = false;
        else
            output.append(buffer, static_cast<int>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (!hung) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) break;
        if (deadline.hasExpired())
            hung = true;
        else
            usleep(10000);
    }
    if (hung) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the writer (" << args.join(' ').toStdString() << ", fault at call " << fault.at
                      << ") did not end within " << seconds << " s and was killed";
        return run;
    }
    run.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (const QByteArray& line : output.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 4 && (f[0] == "T" || f[0] == "F") && f[1].size() == 1) {
            if (f[0] == "T") {
                run.stored[{f[1][0], f[2].toLongLong()}] = f[3].toInt();
            } else {
                ++run.failed;
                run.failedBatches.insert({f[1][0], f[2].toLongLong()});
            }
        } else if (f.size() == 3 && f[0] == "I") {
            run.calls = f[1].toLong();
        }
    }
    if (!run.exitedCleanly) {
        QFile log(QFile::decodeName(logPath));
        log.open(QIODevice::ReadOnly);
        ADD_FAILURE() << "the writer did not end cleanly (status " << status << "); its log ends:\n"
                      << log.readAll().right(3000).toStdString();
    }
    return run;
}

void runHangingWriter() {
    QTemporaryDir dir;
    const WriterRun run = runWriter(dir.path(), {"hang"}, Fault{}, 2);
    EXPECT_FALSE(run.exitedCleanly);
}

// Rows that name a batch ("m12:3/7 ..."), counted per batch and place.
class BatchRows {
public:
    void add(const QString& text) {
        static const QRegularExpression name(QStringLiteral("^([msugk])(\\d+):(\\d+)/(\\d+) "));
        const QRegularExpressionMatch m = name.match(text);
        if (!m.hasMatch()) return;
        Batch& b = m_batches[{m.captured(1).at(0).toLatin1(), m.captured(2).toLongLong()}];
        b.size = m.captured(4).toInt();
        b.places.insert(m.captured(3).toInt());
        ++b.rows;
    }
    struct Batch {
        int size = 0;
        int rows = 0;
        QSet<int> places;
    };
    const std::map<std::pair<char, qint64>, Batch>& batches() const { return m_batches; }

private:
    std::map<std::pair<char, qint64>, Batch> m_batches;
};

void collect(const StoreReader& store, const QString& sql, BatchRows& rows) {
    KivSQLite::KivSqlQuery q(store.connection());
    ASSERT_TRUE(q.exec(sql)) << sql << ": " << q.lastError();
    for (; q.hasRow(); q.getNextRow()) rows.add(q.value(0).toString());
    ASSERT_FALSE(q.lastStepFailed()) << sql << ": " << q.lastError();
}

class IoFaults : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        figure("fault runs", g_figures.runs);
        figure("fault batches tried", g_figures.batches);
        figure("fault batches reported failed", g_figures.failedBatches);
        figure("fault rows checked", g_figures.rowsChecked);
        figure("fault rows lost", g_figures.rowsLost);
        figure("fault batches stored in part", g_figures.partialBatches);
        figure("fault batches reported failed, found stored whole", g_figures.failedFoundWhole);
    }

    void SetUp() override { KivEngine::setDataBasePassphrase(QString::fromLatin1(kPassphrase)); }
    void TearDown() override {
        KivEngine::setDataBasePassphrase(QString());
        KivUtils::setServer2path(QString());
    }

    static QString storePath(const QString& dataDir) {
        return dataDir + QStringLiteral("/history/CH") + QString::number(kUid) + QStringLiteral("S_3.0.db");
    }

    // A later start without the shim: the store must be sound and hold what the run reported.
    void checkAfter(const QString& dataDir, const WriterRun& run, const QString& what) {
        SCOPED_TRACE(what.toStdString());
        ++g_figures.runs;
        g_figures.batches += static_cast<qint64>(run.stored.size()) + run.failed;
        g_figures.failedBatches += run.failed;
        KivUtils::setServer2path(dataDir);
        DataBaseEngine* engine = DataBaseEngine::instance();
        engine->init(kUid);
        {
            const StoreReader store(storePath(dataDir), QString::fromLatin1(kPassphrase));
            ASSERT_TRUE(store.isOpen());
            EXPECT_EQ(store.scalar(QStringLiteral("PRAGMA integrity_check")).toString(),
                      QStringLiteral("ok"));
            EXPECT_EQ(store
                          .scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                                                 "name NOT LIKE 'sqlite_%'"))
                          .toInt(),
                      15);
            // The message count the store keeps went with the rows each fault left.
            int count = -1;
            EXPECT_TRUE(engine->queryChatMsgCount(count));
            EXPECT_EQ(count, store.rowCount(QStringLiteral("ChatMsg")) +
                                 store.rowCount(QStringLiteral("BizChatMsg")));
            EXPECT_EQ(
                store
                    .scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND "
                                           "name IN ('clusterId_index','biz_clusterId_index','svrid_index')"))
                    .toInt(),
                3);
            BatchRows rows;
            collect(store,
                    QStringLiteral("SELECT content FROM ChatMsg UNION ALL SELECT content FROM BizChatMsg"),
                    rows);
            collect(store, QStringLiteral("SELECT msgContent FROM Session"), rows);
            collect(store, QStringLiteral("SELECT nickname FROM UserInfo"), rows);
            collect(store, QStringLiteral("SELECT name FROM ClusterInfo"), rows);
            collect(store, QStringLiteral("SELECT CAST(msgData AS TEXT) FROM UnknownMsg"), rows);
            // Members are counted apart: three rows per group of their batch.
            BatchRows members;
            collect(store, QStringLiteral("SELECT nickname FROM ClusterMember"), members);
            for (const auto& [key, b] : rows.batches()) {
                g_figures.rowsChecked += b.rows;
                const bool whole = b.places.size() == b.size && b.rows == b.size;
                if (!whole) {
                    ++g_figures.partialBatches;
                    ADD_FAILURE() << "batch " << key.first << key.second << " stored in part: " << b.rows
                                  << " rows of " << b.size;
                }
                if (key.first == 'g') {
                    const auto m = members.batches().find(key);
                    const int memberRows = m == members.batches().end() ? 0 : m->second.rows;
                    g_figures.rowsChecked += memberRows;
                    EXPECT_EQ(memberRows, 3 * b.size) << "members of group batch " << key.second;
                }
                if (whole && run.failedBatches.contains({key.first, key.second}))
                    ++g_figures.failedFoundWhole;
            }
            // Members of a batch none of whose groups are there are a part of that batch too.
            for (const auto& [key, m] : members.batches()) {
                if (rows.batches().count(key)) continue;
                g_figures.rowsChecked += m.rows;
                ++g_figures.partialBatches;
                ADD_FAILURE() << "group batch " << key.second << " left " << m.rows
                              << " member rows and none of its groups";
            }
            for (const auto& [key, size] : run.stored) {
                const auto found = rows.batches().find(key);
                const int rowsFound = found == rows.batches().end() ? 0 : found->second.rows;
                if (rowsFound != size) {
                    g_figures.rowsLost += std::max(0, size - rowsFound);
                    ADD_FAILURE() << "batch " << key.first << key.second << " was reported stored; "
                                  << rowsFound << " of its " << size << " rows are there";
                }
            }
        }
        EXPECT_TRUE(engine->addChatMsg({makeMsg(ClusterID(77, ClusterType_Group), 1, ChatMsg::Success)}))
            << "the store takes writes again";
        auto session = std::make_shared<Session>();
        session->setClusterID(ClusterID(77, ClusterType_Group));
        EXPECT_TRUE(engine->updateSession(session));
        DataBaseEngine::release();
    }

    // Fault points spread over [0, calls): count of them, each at the middle of its share.
    static std::vector<long> spread(long calls, int count) {
        std::vector<long> points;
        for (int k = 0; k < count; ++k) points.push_back(calls * (2 * k + 1) / (2 * count));
        return points;
    }
};

}  // namespace

// A writer stuck under a fault is killed at its deadline and fails the test that ran it, instead of
// holding the whole test command until its own time runs out.
TEST_F(IoFaults, AWriterThatHangsIsKilledAtItsDeadline) {
    EXPECT_NONFATAL_FAILURE(runHangingWriter(), "did not end within 2 s and was killed");
}

// One failed write or sync at every call of a first start: the next start repairs what is missing.
TEST_F(IoFaults, OneFailureAtEveryCallOfAFirstStart) {
    long calls = 0;
    {
        QTemporaryDir dir;
        const WriterRun count = runWriter(dir.path(), {"init"}, Fault{});
        ASSERT_TRUE(count.exitedCleanly);
        ASSERT_GT(count.calls, 10) << "the shim saw no writes of the store";
        calls = count.calls;
    }
    figure("calls of a first start", calls);
    // Each build tries a share of the calls, the sanitizer builds (slower, looking for memory faults
    // on the failure paths) every sixth from call 0, the release build every second from call 1, so
    // between them about two thirds of the calls are tried on every change; the long form (stride 1)
    // tries them all.
    // The error alternates from one tried call to the next.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int stride = Reliability::sized("KIV_FAULT_INIT_STRIDE", 6);
    const int offset = 0;
#else
    const int stride = Reliability::sized("KIV_FAULT_INIT_STRIDE", 2);
    const int offset = 1;
#endif
    for (long n = stride > 1 ? offset : 0; n < calls; n += stride) {
        const bool noSpaceFirst = (n / stride) % 2 == 1;
        for (bool noSpace : {noSpaceFirst, !noSpaceFirst}) {
            QTemporaryDir dir;
            const WriterRun run = runWriter(dir.path(), {"init"}, Fault{n, false, noSpace});
            checkAfter(dir.path(), run,
                       QStringLiteral("first start, call %1 fails with %2")
                           .arg(QString::number(n), noSpace ? "ENOSPC" : "EIO"));
            if (HasFailure()) return;
            if (!Reliability::sized("KIV_FAULT_BOTH_ERRORS", 0)) break;  // the long form tries both
        }
    }
}

// Small batches of every kind, with one failed call or a lasting failure at spread points.
TEST_F(IoFaults, BatchesOfEveryKindWithOneOrALastingFailure) {
    const QString batches = QString::number(Reliability::sized("KIV_FAULT_BATCHES", 30));
    long calls = 0;
    {
        QTemporaryDir dir;
        const WriterRun count = runWriter(dir.path(), {"batches", batches, "1"}, Fault{});
        ASSERT_TRUE(count.exitedCleanly);
        ASSERT_EQ(count.failed, 0);
        calls = count.calls;
    }
    figure("calls of a batch run", calls);
    int round = 2;
    for (const long at : spread(calls, Reliability::sized("KIV_FAULT_POINTS", 10))) {
        for (const bool lasting : {false, true}) {
            QTemporaryDir dir;
            const Fault fault{at, lasting, round % 2 == 0};
            const WriterRun run =
                runWriter(dir.path(), {"batches", batches, QString::number(round++)}, fault);
            checkAfter(dir.path(), run,
                       QStringLiteral("batches, call %1 fails %2")
                           .arg(QString::number(at), lasting ? "from then on" : "once"));
        }
    }
}

// Batches of fifty 60 KB messages outgrow the page cache and spill to the log before they commit;
// a failure there makes SQLite end the whole transaction under the batch.
TEST_F(IoFaults, LargeBatchesThatSpillToTheLog) {
    long calls = 0;
    {
        QTemporaryDir dir;
        const WriterRun count = runWriter(dir.path(), {"large", "3", "1"}, Fault{});
        ASSERT_TRUE(count.exitedCleanly);
        ASSERT_EQ(count.failed, 0);
        calls = count.calls;
    }
    figure("calls of a large-batch run", calls);
    int round = 2;
    for (const long at : spread(calls, Reliability::sized("KIV_FAULT_LARGE_POINTS", 8))) {
        for (const bool lasting : {false, true}) {
            QTemporaryDir dir;
            const WriterRun run = runWriter(dir.path(), {"large", "3", QString::number(round)},
                                            Fault{at, lasting, round % 2 == 1});
            ++round;
            checkAfter(dir.path(), run,
                       QStringLiteral("large batches, call %1 fails %2")
                           .arg(QString::number(at), lasting ? "from then on" : "once"));
        }
    }
}
