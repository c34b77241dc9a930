// The fixture of the kivdb suites that run the tool on a generated store of their own, split by
// command (tst_KivdbListing, tst_KivdbCheck, tst_KivdbExport, tst_KivdbGenerate,
// tst_KivdbCommandLine): each test works in its own temporary data directory, user 4242; the
// passphrase goes through the environment (or a passphrase file), never the command line.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "EngineFixture.h"
#include "KivdbRun.h"

namespace KivdbSuite {

inline const QString kPassphrase = QStringLiteral("kivdb-test-passphrase-not-a-secret");
inline const QString kUid = QStringLiteral("4242");

inline QString binary() {
    return kivdbBinary();
}

using ToolRun = KivdbRun;

// Runs kivdb with the passphrase in KIV_DB_PASSPHRASE (none when empty) and standard input closed.
inline ToolRun kivdb(const QStringList& args, const QString& passphrase = kPassphrase) {
    return runKivdb(args, passphrase, {}, 600000);
}

inline QJsonDocument parsed(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError)
        << error.errorString().toStdString() << " in: " << text.left(300).toStdString();
    return doc;
}

// Starts kivdb, waits until ready() holds, sends SIGINT and returns how it ended.
inline ToolRun interrupted(const QStringList& args, const std::function<bool()>& ready) {
    QProcess process;
    process.setProcessEnvironment(kivdbEnvironment(kPassphrase));
    process.start(binary(), args);
    process.closeWriteChannel();
    QElapsedTimer waited;
    waited.start();
    while (!ready() && waited.elapsed() < 120000 && process.state() != QProcess::NotRunning)
        QThread::msleep(2);
    EXPECT_NE(process.state(), QProcess::NotRunning) << "kivdb ended before it could be interrupted";
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    process.waitForFinished(120000);
    ToolRun run;
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Every file of a folder: name, bytes (as a digest) and modification time.
inline QMap<QString, QString> folderState(const QString& dir) {
    QMap<QString, QString> state;
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        QFile file(info.filePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        struct stat st {};
        ::stat(QFile::encodeName(info.filePath()).constData(), &st);
        state[info.fileName()] =
            QString::fromLatin1(
                QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()) +
            QStringLiteral(" mtime %1.%2").arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec);
    }
    return state;
}

inline QString describe(const QMap<QString, QString>& state) {
    QStringList lines;
    for (auto it = state.begin(); it != state.end(); ++it) lines << it.key() + " " + it.value();
    return lines.join('\n');
}

class KivdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QFileInfo(binary()).isExecutable())
            GTEST_SKIP() << "kivdb is not built here (KIV_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(m_dir.isValid());
    }

    QString dataDir() const { return m_dir.path(); }
    QString storePath(const QString& uid = kUid) const {
        return QStringLiteral("%1/history/CH%2S_3.0.db").arg(dataDir(), uid);
    }
    StoreReader reader(const QString& uid = kUid) const { return StoreReader(storePath(uid), kPassphrase); }

    // kivdb --data-dir <this test's directory> --uid 4242 args...
    ToolRun tool(const QStringList& args, const QString& passphrase = kPassphrase) const {
        return kivdb(
            QStringList{QStringLiteral("--data-dir"), dataDir(), QStringLiteral("--uid"), kUid} + args,
            passphrase);
    }

    void generate(const QStringList& extra = {}) {
        const ToolRun run =
            tool(QStringList{QStringLiteral("generate"), QStringLiteral("--conversations"),
                             QStringLiteral("12"), QStringLiteral("--messages"), QStringLiteral("3000"),
                             QStringLiteral("--pending"), QStringLiteral("9"), QStringLiteral("--groups"),
                             QStringLiteral("3"), QStringLiteral("--members"), QStringLiteral("4"),
                             QStringLiteral("--seed"), QStringLiteral("7")} +
                 extra);
        ASSERT_EQ(run.code, 0) << run.all().toStdString();
    }

    // A conversation with pending or failed messages, and how many messages it has in all.
    void conversationWithPending(quint64& id, int& type, int& total) const {
        const StoreReader store = reader();
        id = store.scalar("SELECT clusterID FROM BizChatMsg ORDER BY localID LIMIT 1").toULongLong();
        type = store.scalar("SELECT clusterType FROM BizChatMsg ORDER BY localID LIMIT 1").toInt();
        const QString where = QStringLiteral(" WHERE clusterID=%1 AND clusterType=%2").arg(id).arg(type);
        total = store.scalar("SELECT COUNT(*) FROM ChatMsg" + where).toInt() +
                store.scalar("SELECT COUNT(*) FROM BizChatMsg" + where).toInt();
    }

    QTemporaryDir m_dir;
};

}  // namespace KivdbSuite
