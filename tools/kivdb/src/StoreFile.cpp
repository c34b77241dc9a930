/*
 * Opens a store or its search index for reading, answers questions about its schema and rows, and
 * leaves the folder as it was found. openAs() notes the -wal, the -shm and the folder's times
 * before it connects; close() lets the connection go and then undoes what it left behind. Both
 * stand back when another connection has the file open. An index needs its store open first, since
 * its key is made through the store's connection.
 */
#include "StoreFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "DamageReader.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "connection/StoreFiles.h"

namespace Kivdb {

namespace {

// schema() takes these columns by position, 0 to 4, so a change of order here must be made there
// too.
const char kReadSchema[] = "SELECT type, name, tbl_name, sql, rootpage FROM sqlite_master ORDER BY rowid";
const char kReadTableVersions[] = "SELECT ID, Version, Desc FROM TableVersion ORDER BY ID";

// Access time first, then modification time, the order utimensat expects. When stat fails, times
// keeps what it held.
void readTimes(const QString& path, struct timespec times[2]) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
        times[0] = info.st_atim;
        times[1] = info.st_mtim;
    }
}

// The result is ignored: times that cannot be set back do not make the reading fail.
void writeTimes(const QString& path, const struct timespec times[2]) {
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// Whether any connection, of this process or another, has the store or its log index open. The
// answer comes from the kernel's lock table: opening and closing the store or its -shm here would
// drop the locks of a connection this process holds.
bool inUse(const QString& storePath) {
    // Both files are asked because SQLite holds its WAL-mode locks on the -shm and its other locks
    // on the database file.
    return KivEngine::StoreFiles::lockedByAnyProcess(storePath) ||
           KivEngine::StoreFiles::lockedByAnyProcess(KivEngine::StoreFiles::shmPath(storePath));
}

// The -shm's bytes are read only while nobody has the store open (no lock of this process can be
// dropped by the close); with a connection on the store its files are that connection's anyway.
StoreFile::Sidecar sidecar(const QString& path, bool readBytes) {
    StoreFile::Sidecar side;
    side.path = path;
    QFile file(path);
    side.existed = file.exists();
    if (side.existed) {
        readTimes(path, side.times);
        if (readBytes && file.open(QIODevice::ReadOnly)) side.bytes = file.readAll();
    }
    return side;
}

}  // namespace

StoreFile::~StoreFile() {
    close();
}

void StoreFile::close() {
    // Makes a second call harmless: the destructor calls close() again after an explicit one.
    if (!m_db) return;
    // Must come before inUse(), which counts this process's locks too and would find the ones of
    // this very connection.
    m_db.reset();
    // Checked at opening and again now: another connection may have come since, and its -wal and
    // -shm must not be changed under it.
    if (m_state.foreign || inUse(m_path)) return;
    bool changed = false;
    for (const Sidecar* side : {&m_state.wal, &m_state.shm}) {
        QFile file(side->path);
        if (!side->existed) {
            // The file was not there before, so it came with this connection. Removing it changes
            // the folder's modification time, which is why changed is noted.
            if (file.exists()) changed |= file.remove();
            continue;
        }
        // Only the -shm can have bytes to restore; openAs() never reads those of the -wal.
        if (!side->bytes.isNull() && file.open(QIODevice::ReadWrite)) {
            if (file.readAll() != side->bytes) {
                file.seek(0);
                file.write(side->bytes);
                // Cuts off what the file has grown by: with 32768 bytes saved and 65536 there now,
                // it ends at 32768 again.
                file.resize(side->bytes.size());
            }
            file.close();
        }
        // After the file is closed, since reading and writing it above change the very times being
        // restored.
        writeTimes(side->path, side->times);
    }
    // Last of all, as each removal in the loop would set the folder's time anew.
    if (changed) writeTimes(m_state.folder, m_state.folderTimes);
}

// The state is taken before StoreFiles::open, because the connection may create the side files and
// its own locks would make the store look in use.
std::unique_ptr<StoreFile> StoreFile::openAs(const QString& path, KivEngine::StoreRole role,
                                             const KivEngine::KeyStatement& key, QString& error) {
    FolderState state;
    state.folder = QFileInfo(path).absolutePath();
    readTimes(state.folder, state.folderTimes);
    // With another connection on the store when this one opens, the files are not ours to tidy.
    state.foreign = inUse(path);
    state.wal = sidecar(KivEngine::StoreFiles::walPath(path), false);
    state.shm = sidecar(KivEngine::StoreFiles::shmPath(path), !state.foreign);
    QString openError;
    const std::shared_ptr<SQLite::Database> db =
        KivEngine::StoreFiles::open(path, role, key, 5000, openError);
    if (!db) {
        error = QStringLiteral("cannot open %1: %2").arg(path, openError);
        return nullptr;
    }
    return std::unique_ptr<StoreFile>(new StoreFile(db, path, std::move(state)));
}

// Needs a store that is still open: the key is made from its connection and the passphrase. A
// missing index and an empty file count alike as no index.
std::unique_ptr<StoreFile> StoreFile::openIndex(const StoreFile& store, const QString& passphrase,
                                                QString& error) {
    const QString path = KivEngine::StoreFiles::searchIndexPath(store.path());
    if (!QFileInfo(path).isFile() || QFileInfo(path).size() == 0) {
        error = QStringLiteral("no search index at %1").arg(path);
        return nullptr;
    }
    KivEngine::KeyStatement key;
    if (!store.connection() || !KivEngine::StoreFiles::searchIndexKey(*store.connection(), passphrase, key)) {
        error = QStringLiteral("the key of %1 cannot be made: the store does not read").arg(path);
        return nullptr;
    }
    // Unlike open(), this reads no page to try the key, so callers must be ready for the first
    // query to fail.
    return openAs(path, KivEngine::StoreRole::SearchIndexView, key, error);
}

std::unique_ptr<StoreFile> StoreFile::open(const QString& path, const QString& passphrase, QString& error) {
    if (!QFileInfo(path).isFile()) {
        error = QStringLiteral("no store at %1").arg(path);
        return nullptr;
    }
    if (QFileInfo(path).size() == 0) {
        error = QStringLiteral("%1 is not a store (an empty file)").arg(path);
        return nullptr;
    }
    // On each failure below, the returned nullptr destroys store, whose close() puts the side
    // files back.
    std::unique_ptr<StoreFile> store = openAs(path, KivEngine::StoreRole::ReadOnlyView,
                                              KivEngine::KeyStatement::passphrase(passphrase), error);
    if (!store) return nullptr;
    // The key is only checked when a page is read: a wrong passphrase and a file that is no
    // database look the same from here.
    QString readError;
    // A count of 0 is a valid answer, so a database without any table passes here and is turned
    // away by the TableVersion check.
    if (!store->scalar(QStringLiteral("SELECT count(*) FROM sqlite_master"), &readError).isValid()) {
        // SQLITE_NOTADB (26) is all SQLCipher can say about a wrong key; anything else is damage.
        const bool notADatabase = readError.endsWith(QLatin1String("(26)"));
        const QString hint = !notADatabase          ? QStringLiteral("a damaged store")
                             : passphrase.isEmpty() ? QStringLiteral("not a store, or an encrypted one")
                                                    : QStringLiteral("wrong passphrase, or not a store");
        error = QStringLiteral("cannot open %1: %2 (%3)").arg(path, readError, hint);
        return nullptr;
    }
    if (!store
             ->scalar(
                 QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND name='TableVersion'"))
             .isValid()) {
        error = QStringLiteral("%1 is not a store (it has no TableVersion table)").arg(path);
        return nullptr;
    }
    return store;
}

QVector<SchemaEntry> StoreFile::schema(bool* ok) const {
    QVector<SchemaEntry> entries;
    KivSQLite::KivSqlQuery query(m_db);
    const bool ran = query.exec(QString::fromLatin1(kReadSchema));
    for (bool row = ran && query.hasRow(); row; row = query.getNextRow()) {
        entries.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                        query.value(3).toString(), query.value(4).toUInt()});
    }
    // A read error midway ends the loop just as the last row does; only lastError() tells them
    // apart. With ok false the entries may be a part of the schema.
    if (ok) *ok = ran && query.lastError().isEmpty();
    return entries;
}

QStringList StoreFile::tables(bool* ok) const {
    QStringList names;
    // Names beginning with sqlite_ are SQLite's own, such as sqlite_sequence. The ok of schema()
    // is handed through, so a partial list is told in the same way.
    for (const SchemaEntry& entry : schema(ok))
        if (entry.type == QLatin1String("table") && !entry.name.startsWith(QLatin1String("sqlite_")))
            names.append(entry.name);
    return names;
}

qint64 StoreFile::rowCount(const QString& table) const {
    const QVariant count = scalar(QStringLiteral("SELECT count(*) FROM %1").arg(quotedIdentifier(table)));
    // -1 means the count failed, 0 an empty table; callers must not add up counts without
    // checking.
    return count.isValid() ? count.toLongLong() : -1;
}

QVariant StoreFile::scalar(const QString& sql, QString* error) const {
    KivSQLite::KivSqlQuery query(m_db);
    // A failed statement and one without rows both give an invalid QVariant.
    if (!query.exec(sql) || !query.hasRow()) {
        if (error) *error = query.lastError();
        return QVariant();
    }
    return query.value(0);
}

QVector<TableVersionRow> StoreFile::tableVersions(bool* ok) const {
    QVector<TableVersionRow> rows;
    KivSQLite::KivSqlQuery query(m_db);
    const bool ran = query.exec(QString::fromLatin1(kReadTableVersions));
    for (bool row = ran && query.hasRow(); row; row = query.getNextRow())
        rows.append({query.value(0).toInt(), query.value(1).toInt(), query.value(2).toString()});
    if (ok) *ok = ran && query.lastError().isEmpty();
    return rows;
}

// Doubles each quote inside the name, so a"b becomes "a""b" and any table name stays one
// identifier in the SQL.
QString quotedIdentifier(const QString& identifier) {
    QString text = identifier;
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

}  // namespace Kivdb
