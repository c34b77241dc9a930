// Crash consistency: a writer process (CrashWriter) stores batches of messages, conversations and
// groups and reports each call that returned true; the suite kills it with SIGKILL at random
// moments, before and after its engine is up. After every kill the store opens, passes SQLite's
// integrity check, holds every batch that was reported stored, whole, and no batch in part. The
// writer goes on with the same store after each kill, so damage would accumulate and show.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <map>
#include <set>

#include "EngineFixture.h"
#include "KivCommonEngine/Session.h"
#include "reliability/ReliabilitySupport.h"

extern char** environ;

using namespace KivEngine;
using Reliability::figure;

namespace {

// A batch as the writer reported it, or as the store holds it.
struct BatchKey {
    char kind;  // 'M' messages, 'S' conversations, 'C' groups
    qint64 id;
    bool operator<(const BatchKey& o) const { return kind != o.kind ? kind < o.kind : id < o.id; }
};

// What one killed writer said before it died.
struct WriterRun {
    bool ready = false;                // its engine was up
    std::map<BatchKey, int> reported;  // batch -> size
    bool exitedBySignal = false;
};

class CrashConsistency : public EngineTest {
protected:
    // Starts the writer for a round and kills it after the given time (counted from its start, or
    // from its "R" line when afterReady). Returns what it reported.
    WriterRun runAndKill(int round, int delayMs, bool afterReady) {
        WriterRun run;
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            ADD_FAILURE() << "pipe";
            return run;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);

        const QByteArray dir = QFile::encodeName(dataDir());
        const QByteArray roundText = QByteArray::number(round);
        const QByteArray batches = QByteArray::number(100000);
        char* const argv[] = {const_cast<char*>(KIV_CRASH_WRITER), const_cast<char*>(dir.constData()),
                              const_cast<char*>(roundText.constData()),
                              const_cast<char*>(batches.constData()), nullptr};
        const QByteArray passphrase = QByteArray("KIV_DB_PASSPHRASE=") + kPassphrase;
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "KIV_DB_PASSPHRASE=", 18) != 0) env.push_back(*e);
        env.push_back(const_cast<char*>(passphrase.constData()));
        env.push_back(nullptr);

        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, KIV_CRASH_WRITER, &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        if (spawned != 0) {
            close(pipeFds[0]);
            ADD_FAILURE() << "cannot start " << KIV_CRASH_WRITER;
            return run;
        }

        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        qint64 killAt = afterReady ? -1 : delayMs;
        bool killed = false;
        bool open = true;
        // Reads while the writer works, so it never waits on a full pipe; kills it on time. A writer
        // that never gets ready is killed after 20 s all the same.
        while (open) {
            if (!killed && (killAt >= 0 ? clock.elapsed() >= killAt : clock.elapsed() >= 20000)) {
                kill(pid, SIGKILL);
                killed = true;
            }
            pollfd fd{pipeFds[0], POLLIN, 0};
            const int timeout = killed ? 1000 : 2;
            if (poll(&fd, 1, timeout) > 0) {
                char buffer[4096];
                const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
                if (n <= 0) {
                    open = false;
                } else {
                    output.append(buffer, static_cast<int>(n));
                }
            }
            if (!run.ready && output.startsWith("R\n")) {
                run.ready = true;
                if (afterReady) killAt = clock.elapsed() + delayMs;
            }
        }
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitedBySignal = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

        for (const QByteArray& line : output.split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3) continue;
            run.reported[BatchKey{parts[0].at(0), parts[1].toLongLong()}] = parts[2].toInt();
        }
        return run;
    }

    // Every batch the store holds, with the places in it that are there (a place more than once
    // shows as a repeat) and the size the rows say the batch has.
    struct Found {
        std::map<int, int> places;  // place -> rows
        int size = -1;
        bool sizesAgree = true;
    };
    std::map<BatchKey, Found> batchesInStore(const StoreReader& store,
                                             const std::map<BatchKey, int>& reportedSoFar) {
        std::map<BatchKey, Found> found;
        const QRegularExpression pattern(QStringLiteral("^([bsg])(\\d+):(\\d+)/(\\d+)"));
        auto note = [&](const QString& text) {
            const QRegularExpressionMatch m = pattern.match(text);
            if (!m.hasMatch()) return;
            const char kind = m.captured(1) == QLatin1String("b")   ? 'M'
                              : m.captured(1) == QLatin1String("s") ? 'S'
                                                                    : 'C';
            Found& f = found[BatchKey{kind, m.captured(2).toLongLong()}];
            const int size = m.captured(4).toInt();
            if (f.size >= 0 && f.size != size) f.sizesAgree = false;
            f.size = size;
            ++f.places[m.captured(3).toInt()];
        };
        const std::pair<const char*, const char*> sources[] = {{"ChatMsg", "content"},
                                                               {"BizChatMsg", "content"},
                                                               {"Session", "msgContent"},
                                                               {"ClusterInfo", "name"}};
        for (const auto& source : sources) {
            const QString table = QString::fromLatin1(source.first);
            const QString sql = QStringLiteral("SELECT %1 FROM %2").arg(QLatin1String(source.second), table);
            if (store.scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='%1'").arg(table))
                    .toInt() == 0) {
                // The first writer was killed before it made this table; then it reported nothing.
                EXPECT_TRUE(reportedSoFar.empty()) << table.toStdString() << " is gone";
                continue;
            }
            KivSQLite::KivSqlQuery q(store.connection());
            if (!q.exec(sql)) {
                ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().toStdString();
                continue;
            }
            for (; q.hasRow(); q.getNextRow()) note(q.value(0).toString());
            EXPECT_EQ(q.lastError(), QString()) << sql.toStdString();
        }
        return found;
    }
};

}  // namespace

TEST_F(CrashConsistency, KilledWriterLeavesWholeBatchesOnly) {
    const int kills = Reliability::sized("KIV_CRASH_KILLS", 12);
    stopEngine();
    // The first writer starts from no store at all, so the first kill, aimed at its start, can land
    // while the file and its tables are being made.
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(dbPath() + suffix);
    QRandomGenerator random(static_cast<quint32>(Reliability::sized("KIV_CRASH_SEED", 20240611)));
    std::map<BatchKey, int> everReported;
    int killsSurvived = 0;
    int killedBeforeReady = 0;
    int partialBatches = 0;
    int lost = 0;
    qint64 rowsChecked = 0;

    for (int round = 1; round <= kills; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // One kill in four is aimed at the writer's start (opening, keying, creating and migrating
        // tables, the table-version write); the others land while it writes.
        const bool early = round % 4 == 1;
        const int delay = static_cast<int>(random.bounded(early ? 150 : 300));
        const WriterRun run = runAndKill(round, delay, !early);
        ASSERT_TRUE(run.exitedBySignal) << "the writer ended before it was killed";
        if (!run.ready) ++killedBeforeReady;
        everReported.insert(run.reported.begin(), run.reported.end());

        if (!QFileInfo::exists(dbPath())) {
            // Killed before it made the file: then it cannot have reported anything.
            EXPECT_TRUE(run.reported.empty());
            ++killsSurvived;
            continue;
        }
        const StoreReader store = reader();
        ASSERT_TRUE(store.isOpen());
        ASSERT_EQ(store.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
        const std::map<BatchKey, Found> found = batchesInStore(store, everReported);
        for (const auto& entry : found) {
            const Found& f = entry.second;
            bool whole = f.sizesAgree && static_cast<int>(f.places.size()) == f.size;
            for (const auto& place : f.places) whole = whole && place.first < f.size && place.second == 1;
            if (entry.first.kind == 'C') {
                // A group is whole with its members.
                const QVariant members = store.scalar(
                    QStringLiteral("SELECT COUNT(*) FROM ClusterMember WHERE clusterID>=%1 AND clusterID<%2")
                        .arg(entry.first.id * 100)
                        .arg(entry.first.id * 100 + 100));
                whole = whole && members.toInt() == 3 * f.size;
            }
            if (!whole) {
                ++partialBatches;
                ADD_FAILURE() << "batch " << entry.first.kind << entry.first.id << " is there in part";
            }
            rowsChecked += static_cast<qint64>(f.places.size());
        }
        for (const auto& entry : everReported) {
            const auto it = found.find(entry.first);
            if (it == found.end() || static_cast<int>(it->second.places.size()) != entry.second) {
                ++lost;
                ADD_FAILURE() << "batch " << entry.first.kind << entry.first.id
                              << " was reported stored but is not";
            }
        }
        // Members of groups that are not there would be rows of a batch in part (once both tables
        // have been made).
        const QVariant orphans = store.scalar(QStringLiteral(
            "SELECT COUNT(*) FROM ClusterMember m WHERE NOT EXISTS (SELECT 1 FROM ClusterInfo g WHERE "
            "g.clusterID=m.clusterID AND g.clusterType=m.clusterType)"));
        EXPECT_TRUE(!orphans.isValid() ? everReported.empty() : orphans.toInt() == 0);

        // The engine itself opens the store after the kill and works on it.
        startEngine();
        std::vector<std::shared_ptr<Session>> sessions;
        EXPECT_TRUE(engine->querySession(sessions, true));
        int count = -1;
        EXPECT_TRUE(engine->queryChatMsgCount(count));
        // The count the store keeps went with the rows the kill left, no more and no less.
        const StoreReader after = reader();
        EXPECT_EQ(count,
                  after.rowCount(QStringLiteral("ChatMsg")) + after.rowCount(QStringLiteral("BizChatMsg")));
        stopEngine();
        ++killsSurvived;
    }
    int reportedMessages = 0;
    for (const auto& entry : everReported)
        if (entry.first.kind == 'M') reportedMessages += entry.second;
    figure("kills survived", killsSurvived);
    figure("kills before the engine was up", killedBeforeReady);
    figure("batches reported stored", static_cast<qint64>(everReported.size()));
    figure("messages reported stored", reportedMessages);
    figure("rows checked after kills (sum over kills)", rowsChecked);
    figure("batches found in part", partialBatches);
    figure("messages lost (batches reported but missing)", lost);
    EXPECT_GT(everReported.size(), 0u) << "no kill came after a stored batch";
}
