/*
 * Opens a store read-only on behalf of the commands, and has the engine build a fresh store in a
 * folder of its own to serve as a yardstick. An opened store has its table versions compared with
 * those of such a fresh one, so a read-only command also starts the engine once. When opening
 * fails, the error text decides whether the pages are read for a better explanation.
 */
#include "ReadOnlyStore.h"

#include <QFileInfo>
#include <algorithm>

#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivUtils/KivUtils.h"
#include "PageReader.h"

namespace Kivdb {

namespace {

void noteOlderVersions(const StoreFile& store, const Context& context) {
    bool ok = true;
    const QVector<TableVersionRow> have = store.tableVersions(&ok);
    if (!ok) return;  // the commands themselves say what they cannot read
    // Declared before the reference, so it is destroyed after it: the connection closes before its
    // folder is removed.
    QTemporaryDir dir;
    QString error;
    const std::unique_ptr<StoreFile> reference =
        dir.isValid() ? createReference(context, dir, error) : nullptr;
    if (!reference) return;
    QStringList older;
    for (const TableVersionRow& want : reference->tableVersions()) {
        // Tables are matched by id. One the store lacks, or holds at a newer version, is passed
        // over; stored 2 against 3 here is noted.
        auto row =
            std::find_if(have.begin(), have.end(), [&](const TableVersionRow& r) { return r.id == want.id; });
        if (row != have.end() && row->version < want.version)
            older << QStringLiteral("%1 %2 (this build: %3)")
                         .arg(want.desc)
                         .arg(row->version)
                         .arg(want.version);
    }
    if (!older.isEmpty())
        printNote(
            QStringLiteral("table versions older than this build's: %1; shown as stored, nothing is migrated "
                           "(the host's next start migrates them)")
                .arg(older.join(QStringLiteral(", "))));
}

}  // namespace

std::unique_ptr<StoreFile> openForReading(const Context& context, int& status) {
    QString error;
    std::unique_ptr<StoreFile> store = StoreFile::open(context.storePath(), context.passphrase, error);
    status = ExitOk;
    if (!store) {
        // What SQLite says of a file it cannot read is the same for a wrong passphrase and a
        // damaged first page: the pages tell them apart.
        if (!error.contains(QLatin1String("is not a store")) && !error.contains(QLatin1String("no store at")))
            error = unopenableMessage(context.storePath(), context.passphrase);
        printError(error);
        status = ExitCannotOpen;
        return nullptr;
    }
    noteOlderVersions(*store, context);
    return store;
}

int probeBeforeEngine(const Context& context) {
    if (!QFileInfo(context.storePath()).isFile()) return ExitOk;
    QString error;
    if (StoreFile::open(context.storePath(), context.passphrase, error)) return ExitOk;
    // The connection tried above is already gone, as unopenableMessage needs when it opens the
    // pages itself.
    if (!error.contains(QLatin1String("is not a store")))
        error = unopenableMessage(context.storePath(), context.passphrase);
    printError(error);
    return ExitCannotOpen;
}

bool createStoreWithEngine(const Context& context, const QString& dataDir, const QString& passphrase) {
    KivUtils::setServer2path(dataDir);
    KivEngine::setDataBasePassphrase(passphrase);
    KivEngine::DataBaseEngine::instance()->init(context.uid);
    // Must come before the settings are put back, so that the engine finishes its work under the
    // new store's directory and passphrase.
    KivEngine::DataBaseEngine::release();  // waits for the table versions
    KivUtils::setServer2path(context.dataDir);
    KivEngine::setDataBasePassphrase(context.passphrase);
    Context made = context;
    made.dataDir = dataDir;
    made.passphrase = passphrase;
    // Success is judged by the file alone; the copied context only serves to work out its path.
    return QFileInfo(made.storePath()).isFile();
}

std::unique_ptr<StoreFile> createReference(const Context& context, const QTemporaryDir& dir, QString& error) {
    createStoreWithEngine(context, dir.path(), context.passphrase);
    Context reference = context;
    reference.dataDir = dir.path();
    std::unique_ptr<StoreFile> store = StoreFile::open(reference.storePath(), context.passphrase, error);
    clearEngineLog();  // a new store's start-up logs its probes for missing tables
    return store;
}

}  // namespace Kivdb
