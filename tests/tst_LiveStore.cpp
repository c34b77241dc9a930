// A live store beside other programs: a host process (tests/reliability/LiveHost.cpp) writes from
// the thread that ran init and from new threads, on an encrypted and on a plain store, while other
// processes open and close the same store: the sqlcipher shell reading and writing, every kivdb
// command, a second host on the same store. Every write the host was told is stored must be in the
// file after release, the file must be sound, the host's lock on the store must stay where other
// programs see it (/proc/locks), and kivdb rekey and backup must refuse the store while it lives.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <functional>

#include "SqlcipherShell.h"
#include "connection/StoreFiles.h"
#include "reliability/ReliabilitySupport.h"

namespace {

const QString kPassphrase = QStringLiteral("live-store-passphrase");
constexpr quint64 kUid = 4343;

// Whether process pid holds a POSIX lock on the file, as /proc/locks lists it.
bool holdsLock(qint64 pid, const QString& path) {
    return KivEngine::StoreFiles::lockedByProcess(pid, path);
}

// One host process and its line protocol.
class Host {
public:
    Host(const QString& dataDir, const QString& passphrase) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_DB_PASSPHRASE"), passphrase);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KIV_LIVE_HOST), {dataDir, QString::number(kUid)});
    }
    ~Host() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // Waits for the host's init, once.
    bool ready() {
        if (!m_asked) m_ready = m_process.waitForStarted(10000) && answer() == QLatin1String("ready");
        m_asked = true;
        return m_ready;
    }
    qint64 pid() const { return m_process.processId(); }

    // The ids the host says it stored.
    QSet<quint64> write(quint64 first, int n, int threads) {
        const QStringList words =
            ask(QStringLiteral("write %1 %2 %3").arg(first).arg(n).arg(threads)).split(QLatin1Char(' '));
        QSet<quint64> stored;
        for (int i = 1; i < words.size(); ++i) stored.insert(words[i].toULongLong());
        return stored;
    }
    int figure(const QString& command) { return ask(command).section(QLatin1Char(' '), 1).toInt(); }
    // Releases the engine; true when the process then ended normally with status 0.
    bool release() {
        if (ask(QStringLiteral("release")) != QLatin1String("released")) return false;
        return m_process.waitForFinished(30000) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }

private:
    QString ask(const QString& command) {
        m_process.write((command + QLatin1Char('\n')).toUtf8());
        return answer();
    }
    QString answer() {
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(60000)) return QString();
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

    QProcess m_process;
    bool m_asked = false;
    bool m_ready = false;
};

struct ToolRun {
    int code = -1;
    QString output;
};

class LiveStore : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        if (!QFileInfo(kivdb()).isExecutable()) GTEST_SKIP() << "kivdb is not built here";
        QFile file(m_dir.filePath(QStringLiteral("new.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("another-live-passphrase\n");
    }

    bool encrypted() const { return GetParam(); }
    QString passphrase() const { return encrypted() ? kPassphrase : QString(); }
    QString dataDir() const { return m_dir.filePath(QStringLiteral("data")); }
    QString store() const {
        return QStringLiteral("%1/history/CH%2%3_3.0.db")
            .arg(dataDir())
            .arg(kUid)
            .arg(encrypted() ? "S" : "");
    }
    static QString kivdb() { return QStringLiteral(KIV_BINARY_DIR "/tools/kivdb/kivdb"); }

    ToolRun tool(const QStringList& args) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KIV_DATA_DIR"));
        env.insert(QStringLiteral("KIV_DB_PASSPHRASE"), passphrase());
        if (!encrypted()) env.remove(QStringLiteral("KIV_DB_PASSPHRASE"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(kivdb(), QStringList{QStringLiteral("--data-dir"), dataDir(), QStringLiteral("--uid"),
                                           QString::number(kUid)} +
                                   args);
        process.closeWriteChannel();
        ToolRun run;
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = QString::fromUtf8(process.readAll());
        return run;
    }

    QString shell(const QString& sql) const {
        const QString key = encrypted() ? QStringLiteral("PRAGMA key='%1';\n").arg(kPassphrase) : QString();
        return sqlcipherShell(store(), key + QStringLiteral(".timeout 10000\n") + sql);
    }

    QTemporaryDir m_dir;
};

TEST_P(LiveStore, EveryStoredWriteSurvivesOtherProgramsOnTheStore) {
    Host host(dataDir(), passphrase());
    ASSERT_TRUE(host.ready());
    QSet<quint64> stored = host.write(1, 20, 3);
    quint64 next = 1000;
    int shellRows = 0;
    // What other programs do beside the host, each once, each followed by writes of the host from
    // its old connection and from new ones.
    const QString out = m_dir.path();
    const std::vector<std::pair<const char*, std::function<void()>>> others = {
        {"sqlcipher shell reads",
         [&] { EXPECT_FALSE(shell(QStringLiteral("SELECT count(*) FROM ChatMsg;\n")).contains("rror")); }},
        {"sqlcipher shell writes",
         [&] {
             const QString said = shell(QStringLiteral(
                 "CREATE TABLE IF NOT EXISTS ShellNote(x);\nINSERT INTO ShellNote VALUES(1);\n"));
             EXPECT_FALSE(said.contains("rror")) << said;
             ++shellRows;
         }},
        {"kivdb sessions", [&] { tool({QStringLiteral("sessions")}); }},
        {"kivdb history",
         [&] {
             tool({QStringLiteral("history"), QStringLiteral("1"), QStringLiteral("--type"),
                   QStringLiteral("group")});
         }},
        {"kivdb search",
         [&] {
             tool({QStringLiteral("search"), QStringLiteral("zebraquartz")});
         }},
        {"kivdb stats", [&] { tool({QStringLiteral("stats")}); }},
        {"kivdb check", [&] { tool({QStringLiteral("check")}); }},
        {"kivdb export",
         [&] {
             tool({QStringLiteral("export"), QStringLiteral("--out"), out + "/export.jsonl"});
         }},
        {"kivdb salvage",
         [&] {
             tool({QStringLiteral("salvage"), QStringLiteral("--out"), out + "/salvaged"});
         }},
        {"kivdb demo", [&] { tool({QStringLiteral("demo")}); }},
        {"kivdb generate",
         [&] {
             tool({QStringLiteral("generate"), QStringLiteral("--conversations"), QStringLiteral("2"),
                   QStringLiteral("--messages"), QStringLiteral("20"), QStringLiteral("--seed"),
                   QStringLiteral("5")});
         }},
        {"kivdb rekey refuses",
         [&] {
             const ToolRun run =
                 tool({QStringLiteral("rekey"), QStringLiteral("--new-passphrase-file"), out + "/new.txt"});
             EXPECT_NE(run.code, 0) << run.output;
             EXPECT_TRUE(run.output.contains(QLatin1String("another process"))) << run.output;
             EXPECT_TRUE(QFileInfo::exists(store()));
         }},
        {"kivdb backup refuses",
         [&] {
             const ToolRun run =
                 tool({QStringLiteral("backup"), QStringLiteral("--out"), out + "/backup.db"});
             EXPECT_NE(run.code, 0) << run.output;
             EXPECT_TRUE(run.output.contains(QLatin1String("another process"))) << run.output;
             EXPECT_FALSE(QFileInfo::exists(out + "/backup.db"));
         }},
        {"a second host",
         [&] {
             Host second(dataDir(), passphrase());
             ASSERT_TRUE(second.ready());
             stored += second.write(next, 10, 2);
             next += 100;
             // Both read the same store, and each finds every message either has written and indexed.
             const int count = host.figure(QStringLiteral("count"));
             EXPECT_GT(count, 0);
             EXPECT_EQ(second.figure(QStringLiteral("count")), count);
             EXPECT_EQ(second.figure(QStringLiteral("search")), stored.size());
             EXPECT_EQ(host.figure(QStringLiteral("search")), stored.size());
             EXPECT_TRUE(second.release());
         }},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.first);
        EXPECT_TRUE(holdsLock(host.pid(), store())) << "no lock of the host on the store before";
        other.second();
        EXPECT_TRUE(holdsLock(host.pid(), store())) << "no lock of the host on the store after";
        const QSet<quint64> wrote = host.write(next, 10, 2);
        EXPECT_EQ(wrote.size(), 10);
        stored += wrote;
        next += 100;
    }
    EXPECT_EQ(host.figure(QStringLiteral("search")), stored.size());
    ASSERT_TRUE(host.release());

    // The file as another program reads it after the host has gone.
    QString ids;
    for (quint64 id : stored) ids += (ids.isEmpty() ? QString() : QStringLiteral(",")) + QString::number(id);
    EXPECT_EQ(shell(QStringLiteral("PRAGMA integrity_check;\n")), QStringLiteral("ok"));
    EXPECT_EQ(
        shell(QStringLiteral("SELECT count(*) FROM ChatMsg WHERE clusterID=1 AND clusterType=%1 AND msgID IN "
                             "(%2);\n")
                  .arg(static_cast<int>(KivEngine::ClusterType_Group))
                  .arg(ids)),
        QString::number(stored.size()));
    EXPECT_EQ(shell(QStringLiteral("SELECT count(*) FROM ShellNote;\n")), QString::number(shellRows));
}

// Two hosts that start together on a store without a search index both walk the store into the
// same index file; each then finds every message.
TEST_P(LiveStore, TwoHostsBuildTheSearchIndexTogether) {
    constexpr int kMessages = 8000;  // four chunks of a walk
    {
        Host first(dataDir(), passphrase());
        ASSERT_TRUE(first.ready());
        ASSERT_EQ(first.figure(QStringLiteral("batch 1 %1").arg(kMessages)), 1);
        ASSERT_TRUE(first.release());
    }
    const QDir history(dataDir() + QStringLiteral("/history"));
    for (const QString& name : history.entryList({QStringLiteral("*search*")}, QDir::Files))
        ASSERT_TRUE(QFile::remove(history.filePath(name)));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Host a(dataDir(), passphrase());
        Host b(dataDir(), passphrase());  // started together: their walks overlap
        ASSERT_TRUE(a.ready());
        ASSERT_TRUE(b.ready());
        EXPECT_EQ(a.figure(QStringLiteral("search")), kMessages);
        EXPECT_EQ(b.figure(QStringLiteral("search")), kMessages);
        EXPECT_TRUE(a.release());
        EXPECT_TRUE(b.release());
        for (const QString& name : history.entryList({QStringLiteral("*search*")}, QDir::Files))
            QFile::remove(history.filePath(name));
    }
}

INSTANTIATE_TEST_SUITE_P(EncryptedAndPlain, LiveStore, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Encrypted") : std::string("Plain");
                         });

}  // namespace
