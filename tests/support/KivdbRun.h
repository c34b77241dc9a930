// Runs the kivdb tool as a process for the suites of its commands: the passphrase in
// KIV_DB_PASSPHRASE (none when empty), standard input closed, no data directory from the
// environment.
#pragma once

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

struct KivdbRun {
    int code = -1;
    QString out;
    QString err;
    QString all() const { return out + err; }
    // Standard output as one JSON object (a test failure when it is none).
    QJsonObject json() const {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(out.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << out.left(300).toStdString();
        return doc.object();
    }
};

inline QString kivdbBinary() {
    return QStringLiteral(KIV_BINARY_DIR "/tools/kivdb/kivdb");
}

inline bool kivdbBuilt() {
    return QFileInfo(kivdbBinary()).isExecutable();
}

// The environment kivdb runs in: the passphrase in KIV_DB_PASSPHRASE (none when empty), no data
// directory.
inline QProcessEnvironment kivdbEnvironment(const QString& passphrase) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KIV_DATA_DIR"));
    env.remove(QStringLiteral("KIV_DB_PASSPHRASE"));
    if (!passphrase.isEmpty()) env.insert(QStringLiteral("KIV_DB_PASSPHRASE"), passphrase);
    return env;
}

inline KivdbRun runKivdb(const QStringList& args, const QString& passphrase,
                         const QMap<QString, QString>& extraEnvironment = {}, int timeoutMs = 300000) {
    QProcess process;
    QProcessEnvironment env = kivdbEnvironment(passphrase);
    for (auto it = extraEnvironment.begin(); it != extraEnvironment.end(); ++it)
        env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    process.start(kivdbBinary(), args);
    process.closeWriteChannel();
    KivdbRun run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "kivdb " << args.join(' ').toStdString() << " did not finish";
        return run;
    }
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}
