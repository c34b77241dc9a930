// rekey and backup: the store's passphrase changed, and a consistent copy of the store, through the
// engine's maintenance operations (KivDataBaseEngine/StoreMaintenance.h).
//
// Both refuse a store that another process has open: a host writing to it would lose its writes
// to a change, and a copy taken from outside the host's engine would not see them coming. An open
// SQLite connection holds a POSIX lock on the store (and on its -shm file) for as long as it is
// open, so asking the kernel (/proc/locks) whether anyone holds a lock there finds it, without
// opening the store: this process may hold a connection of its own, whose locks a close would drop.
// Neither passphrase is ever printed: the new one goes from its file or the prompt straight to the
// engine.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "Commands.h"
#include "KivDataBaseEngine/StoreMaintenance.h"
#include "Output.h"
#include "ReadOnlyStore.h"
#include "connection/StoreFiles.h"

namespace Kivdb {

namespace {

// Prints the refusal and returns true when another process has the store open.
bool openElsewhere(const QString& path) {
    if (!KivEngine::StoreFiles::openInAnotherProcess(path)) return false;
    printError(QStringLiteral("another process holds %1 (the host application, or another kivdb): try again "
                              "later, when it has closed the store")
                   .arg(path));
    return true;
}

// The new passphrase: --no-encryption (empty), the first line of --new-passphrase-file, or asked
// twice on a terminal. ExitOk or the status to end with (the message printed).
int newPassphrase(const Context& context, QString& passphrase) {
    const Arguments& args = context.args;
    const bool plain = args.has(QStringLiteral("no-encryption"));
    const bool fromFile = args.has(QStringLiteral("new-passphrase-file"));
    if (plain && fromFile) {
        printError(QStringLiteral("--no-encryption and --new-passphrase-file exclude each other"));
        return ExitUsage;
    }
    if (plain) {
        passphrase.clear();
        return ExitOk;
    }
    if (fromFile) {
        const QString path = args.value(QStringLiteral("new-passphrase-file"));
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            printError(
                QStringLiteral("cannot read the new passphrase file %1: %2").arg(path, file.errorString()));
            return ExitUsage;
        }
        QByteArray line = file.readLine(64 * 1024);
        while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
        passphrase = QString::fromUtf8(line);
        line.fill('\0');
        if (passphrase.isEmpty()) {
            // An empty file by mistake must not take the encryption off.
            printError(
                QStringLiteral(
                    "the new passphrase file %1 is empty (use --no-encryption for an unencrypted store)")
                    .arg(path));
            return ExitUsage;
        }
        return ExitOk;
    }
    if (!isatty(STDIN_FILENO)) {
        printError(
            QStringLiteral("give the new passphrase with --new-passphrase-file FILE (or --no-encryption)"));
        return ExitUsage;
    }
    passphrase = askWithoutEcho("New passphrase: ");
    const QString again = askWithoutEcho("New passphrase again: ");
    if (passphrase != again) {
        passphrase.clear();
        printError(QStringLiteral("the two passphrases differ; nothing changed"));
        return ExitUsage;
    }
    if (passphrase.isEmpty()) {
        printError(QStringLiteral("empty passphrase (use --no-encryption for an unencrypted store)"));
        return ExitUsage;
    }
    return ExitOk;
}

QString newStorePath(const Context& context, bool encrypted) {
    return KivEngine::StoreFiles::storePath(context.dataDir, context.uid, encrypted);
}

}  // namespace

int runRekey(Context& context) {
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    QString passphrase;
    if (const int status = newPassphrase(context, passphrase)) return status;
    const QString from = context.storePath();
    if (openElsewhere(from)) return ExitBusy;
    if (const int status = probeBeforeEngine(context)) return status;
    if (!KivEngine::changeDataBasePassphrase(context.uid, context.passphrase, passphrase)) {
        passphrase.fill(QLatin1Char('\0'));
        return operationFailed(QStringLiteral("rekey"));
    }
    const bool encrypted = !passphrase.isEmpty();
    passphrase.fill(QLatin1Char('\0'));
    const QString to = newStorePath(context, encrypted);
    if (context.json) {
        std::puts(
            JsonObject().add("from", from).add("store", to).add("encrypted", encrypted).text().constData());
    } else {
        std::printf("%s\n",
                    QStringLiteral("store re-keyed: %1 (%2)")
                        .arg(to, encrypted ? QStringLiteral("encrypted") : QStringLiteral("not encrypted"))
                        .toUtf8()
                        .constData());
    }
    return ExitOk;
}

int runBackup(Context& context) {
    const QString out = context.args.value(QStringLiteral("out"));
    if (out.isEmpty()) {
        printError(QStringLiteral("backup needs --out FILE"));
        return ExitUsage;
    }
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    const QString target = QFileInfo(out).absoluteFilePath();
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        printError(QStringLiteral("%1 exists; the copy never replaces a file").arg(target));
        return ExitTargetExists;
    }
    if (openElsewhere(context.storePath())) return ExitBusy;
    if (const int status = probeBeforeEngine(context)) return status;
    bool ok = false;
    {
        EngineSession session(context);
        ok = KivEngine::backupDataBase(target);
    }
    if (!ok) return operationFailed(QStringLiteral("backup"));
    const qint64 bytes = QFileInfo(target).size();
    if (context.json) {
        std::puts(JsonObject()
                      .add("store", context.storePath())
                      .add("backup", target)
                      .add("bytes", bytes)
                      .text()
                      .constData());
    } else {
        std::printf("%s\n", QStringLiteral("backup of %1 written to %2 (%3 bytes)")
                                .arg(context.storePath(), target, QString::number(bytes))
                                .toUtf8()
                                .constData());
    }
    return ExitOk;
}

// vacuum: deleting and clearing leave free pages in the file, which SQLite reuses but never gives
// back. The store is rewritten whole, with its passphrase, by the engine's passphrase change (the
// same passphrase): written beside the store as a private file, flushed, and renamed over it in
// one step, so a crash leaves the old store or the compacted one.
int runVacuum(Context& context) {
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    const QString path = context.storePath();
    if (openElsewhere(path)) return ExitBusy;
    if (const int status = probeBeforeEngine(context)) return status;
    const qint64 before = QFileInfo(path).size() + QFileInfo(KivEngine::StoreFiles::walPath(path)).size();
    if (!KivEngine::changeDataBasePassphrase(context.uid, context.passphrase, context.passphrase))
        return operationFailed(QStringLiteral("vacuum"));
    const qint64 after = QFileInfo(path).size() + QFileInfo(KivEngine::StoreFiles::walPath(path)).size();
    if (context.json) {
        std::puts(JsonObject()
                      .add("store", path)
                      .add("bytesBefore", before)
                      .add("bytesAfter", after)
                      .text()
                      .constData());
        markOutputWritten();
    } else {
        std::printf("%s\n",
                    QStringLiteral("vacuumed %1: %2 bytes before, %3 after (%4 given back); the search "
                                   "index is rebuilt at the host's next start")
                        .arg(path)
                        .arg(before)
                        .arg(after)
                        .arg(before - after)
                        .toUtf8()
                        .constData());
    }
    return ExitOk;
}

}  // namespace Kivdb
