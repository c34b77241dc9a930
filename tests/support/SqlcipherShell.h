// Runs the sqlcipher command-line shell on a store file, for tests that read a store independently
// of the engine (key statements, schema, rows other programs write).
#pragma once

#include <QProcess>
#include <QString>

// The shell's standard output and error, trimmed, for the given input.
inline QString sqlcipherShell(const QString& path, const QString& input) {
    QProcess shell;
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start("sqlcipher", {"-batch", path});
    if (!shell.waitForStarted(10000)) return "cannot start sqlcipher";
    shell.write(input.toUtf8());
    shell.closeWriteChannel();
    shell.waitForFinished(30000);
    return QString::fromUtf8(shell.readAll()).trimmed();
}
