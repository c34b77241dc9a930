// Store maintenance: the passphrase change with its crash recovery, the online backup, and the
// registry of the stores this process's engines have open.
//
// A change, in order (O the old file name, N the new one, T the temporary file beside them):
//  1. One connection opens O in exclusive locking mode with the old passphrase. Its first read
//     takes an exclusive lock on O, which fails while any other connection of any process has O
//     open (in WAL mode every connection holds a shared lock on the file while it is open); from
//     then on nobody else can read or write O until this connection closes.
//  2. sqlcipher_export() copies every table, index and row into T (attached with the new
//     passphrase) in one transaction; T's row counts are compared with O's, T is flushed to disk.
//  3. O's log is checkpointed into O and the connection closes, which deletes O's -wal; a stale
//     -shm is deleted while the lock is still held. Should either file be back afterwards,
//     somebody opened O meanwhile, and the change stops (T is deleted, O is untouched).
//  4. When N differs from O, the marker M ("<O>\n<N>\n") is written and flushed first.
//  5. rename(T, N), the directory flushed: from this moment N is the store.
//  6. When N differs from O: O is deleted, then M, each followed by a flush of the directory.
// No store ever has a foreign -wal beside it: O's log is empty and gone before T takes O's name.
//
// Recovery (the next change or init of that user): when M names a move and N exists, the move
// happened, so O and its companions are deleted; otherwise O is the store. Then M and a T that no
// other process holds locked are deleted. Invariant: afterwards exactly one of the user's two
// store names exists, and it is either the old store or the complete new one.
#include "KivDataBaseEngine/StoreMaintenance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "KivSqlCipherCppEngine/Database.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "KivUtils/KivUtils.h"
#include "Settings.h"
#include "StoreMaintenance.h"
#include "ThreadSafety.h"
#include "connection/StoreFiles.h"

namespace KivEngine {

namespace {

// SQLite's primary result codes met here (the layer reports extended codes; the low byte is the
// primary one).
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

struct OpenStore {
    const void* engine;
    QString historyDir;
    quint64 uid;
    QString path;
    bool encrypted;
};

Mutex g_registryMutex;
std::vector<OpenStore> g_openStores KIV_GUARDED_BY(g_registryMutex);
// Held by a change for its whole run and by init while it recovers and registers, so that an init
// never opens a store in the middle of a change of this process. Taken before g_registryMutex.
Mutex g_changeMutex KIV_ACQUIRED_BEFORE(g_registryMutex);

using StoreFiles::storeFileName;

QString historyDirectory() {
    return StoreFiles::historyDirectory(KivUtils::getServer2path());
}

bool isOpenHere(const QString& historyDir, quint64 uid) {
    MutexLocker lock(g_registryMutex);
    for (const OpenStore& store : g_openStores)
        if (store.uid == uid && store.historyDir == historyDir) return true;
    return false;
}

QString quotedIdentifier(const QString& name) {
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Flushes a file (or a directory's entries) to disk. Only for files that no SQLite connection of
// this process has open: closing any descriptor of a file drops the process's POSIX locks on it.
bool syncPath(const QString& path, bool directory) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool removeIfPresent(const QString& path) {
    return !QFileInfo::exists(path) || QFile::remove(path);
}

// The files SQLite keeps beside a store.
void removeCompanions(const QString& path) {
    StoreFiles::removeDatabaseFiles(path, false);
}

// The store file and its companions.
void removeStoreFiles(const QString& path) {
    StoreFiles::removeDatabaseFiles(path, true);
}

bool writeMarker(const QString& path, const QString& oldName, const QString& newName) {
    const QByteArray text = (oldName + QLatin1Char('\n') + newName + QLatin1Char('\n')).toUtf8();
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    return ok;
}

// The derived search index of uid, under the old passphrase: it is rebuilt at the next init.
void removeSearchIndex(const QString& historyDir, quint64 uid) {
    const QDir dir(historyDir);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (StoreFiles::isSearchIndexFileOf(name, uid)) QFile::remove(dir.filePath(name));
    }
}

// Finishes or undoes an interrupted change of uid in historyDir (see the top of the file). The
// caller holds g_changeMutex.
void recoverInterruptedChange(const QString& historyDir, quint64 uid) KIV_REQUIRES(g_changeMutex) {
    const QDir dir(historyDir);
    const QString marker = dir.filePath(StoreFiles::rekeyMarkerName(uid));
    const QString temporary = dir.filePath(StoreFiles::rekeyTemporaryName(uid));
    bool changed = false;
    if (QFileInfo::exists(marker)) {
        QFile file(marker);
        QStringList names;
        if (file.open(QIODevice::ReadOnly))
            names = QString::fromUtf8(file.read(4096)).split(QLatin1Char('\n'));
        const QString encryptedName = storeFileName(uid, true);
        const QString plainName = storeFileName(uid, false);
        // Only a whole marker naming this user's two stores counts; it is flushed before the rename,
        // so a marker cut short means the rename has not happened and the old file is the store.
        const bool whole = names.size() == 3 && names[2].isEmpty() &&
                           ((names[0] == plainName && names[1] == encryptedName) ||
                            (names[0] == encryptedName && names[1] == plainName));
        if (whole && QFileInfo::exists(dir.filePath(names[1]))) {
            removeStoreFiles(dir.filePath(names[0]));
            qInfo().noquote() << "passphrase change of" << names[0]
                              << "completed after an interruption:" << names[1] << "is the store";
        } else {
            qInfo().noquote() << "passphrase change of user" << uid << "undone after an interruption";
        }
        QFile::remove(marker);
        // The index may be of either passphrase (plain text when the old store was plain).
        removeSearchIndex(historyDir, uid);
        changed = true;
    }
    if (QFileInfo::exists(temporary) || QFileInfo::exists(temporary + QLatin1String("-journal"))) {
        if (StoreFiles::lockedByAnotherProcess(temporary)) {
            qWarning().noquote() << "a passphrase change of user" << uid << "is under way in another process";
        } else {
            removeStoreFiles(temporary);
            changed = true;
        }
    }
    if (changed) syncPath(historyDir, true);
}

int primaryCode(const SQLite::Exception& e) {
    return e.resultCode() & 0xff;
}

// Runs one statement; false with the error text.
bool run(SQLite::Database& db, const std::string& sql, QString& error, int* code = nullptr) {
    try {
        db.exec(sql);
        return true;
    } catch (const SQLite::Exception& e) {
        error = QString::fromUtf8(e.what());
        if (code) *code = primaryCode(e);
        return false;
    }
}

std::shared_ptr<SQLite::Database> openKeyed(const QString& path, const QString& passphrase, StoreRole role,
                                            int busyMs, QString& error) {
    return StoreFiles::open(path, role, passphrase, busyMs, error);
}

// Attaches path as schema "copy", keyed with passphrase (bound, never written into the SQL).
bool attachCopy(const std::shared_ptr<SQLite::Database>& db, const QString& path, const QString& passphrase,
                QString& error) {
    KivSQLite::KivSqlQuery query(db);
    query.prepare(QStringLiteral("ATTACH DATABASE :path AS copy KEY :key"));
    query.bindValue(QStringLiteral(":path"), path);
    query.bindValue(QStringLiteral(":key"), passphrase);
    if (query.exec()) return true;
    error = query.lastError();
    return false;
}

// Row count of every table of a connection's main schema, by name; false when a read fails.
bool tableCounts(const std::shared_ptr<SQLite::Database>& db, std::vector<std::pair<QString, qint64>>& counts,
                 QString& error);

// Copies schema "main" into the attached "copy" in one transaction (one read snapshot of main),
// with the user version that sqlcipher_export leaves out, then detaches it. The copy is written
// without a journal: it is only used once complete and flushed, and deleted otherwise. mainCounts,
// when given, receives the row counts of main in that same snapshot, so that they are those the
// copy must hold even while writers go on.
bool exportToCopy(const std::shared_ptr<SQLite::Database>& db, QString& error,
                  std::vector<std::pair<QString, qint64>>* mainCounts = nullptr) {
    qint64 userVersion = 0;
    {
        // Its statement must be done before the journal of the copy can be set.
        KivSQLite::KivSqlQuery version(db);
        if (!version.exec(QStringLiteral("PRAGMA main.user_version")) || !version.hasRow()) {
            error = version.lastError();
            return false;
        }
        userVersion = version.value(0).toLongLong();
    }
    if (!run(*db, "PRAGMA copy.journal_mode=OFF;", error) || !run(*db, "PRAGMA copy.synchronous=OFF;", error))
        return false;
    if (!run(*db, "BEGIN;", error)) return false;
    if ((mainCounts && !tableCounts(db, *mainCounts, error)) ||
        !run(*db, "SELECT sqlcipher_export('copy');", error) ||
        !run(*db, "PRAGMA copy.user_version=" + std::to_string(userVersion) + ";", error) ||
        !run(*db, "COMMIT;", error)) {
        QString ignored;
        run(*db, "ROLLBACK;", ignored);
        run(*db, "DETACH DATABASE copy;", ignored);
        return false;
    }
    return run(*db, "DETACH DATABASE copy;", error);
}

// Row count of every table of a connection's main schema, by name; false when a read fails.
bool tableCounts(const std::shared_ptr<SQLite::Database>& db, std::vector<std::pair<QString, qint64>>& counts,
                 QString& error) {
    QStringList tables;
    {
        KivSQLite::KivSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT name\n"
                                       "FROM sqlite_master\n"
                                       "WHERE type='table'\n"
                                       "ORDER BY name"))) {
            error = query.lastError();
            return false;
        }
        for (; query.hasRow(); query.getNextRow()) tables.append(query.value(0).toString());
    }
    for (const QString& table : tables) {
        KivSQLite::KivSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(quotedIdentifier(table))) ||
            !query.hasRow()) {
            error = query.lastError();
            return false;
        }
        counts.emplace_back(table, query.value(0).toLongLong());
    }
    return true;
}

// Whether the copy at path opens with passphrase and holds the tables and row counts expected.
bool copyMatches(const QString& path, const QString& passphrase,
                 const std::vector<std::pair<QString, qint64>>& expected, QString& error) {
    const auto copy = openKeyed(path, passphrase, StoreRole::MaintenanceReadOnly, 0, error);
    if (!copy) return false;
    std::vector<std::pair<QString, qint64>> counts;
    if (!tableCounts(copy, counts, error)) return false;
    if (counts != expected) {
        error = QStringLiteral("the copy's tables or row counts differ from the store's");
        return false;
    }
    return true;
}

bool refuse(const QString& why) {
    qWarning().noquote() << "passphrase change refused:" << why;
    return false;
}

bool fail(const QString& what, const QString& temporary) {
    if (!temporary.isEmpty()) removeStoreFiles(temporary);
    qWarning().noquote() << "passphrase change failed:" << what << "(the store is unchanged)";
    return false;
}

}  // namespace

void storeOpening(const void* engine, quint64 uid, const QString& passphrase) {
    const QString historyDir = historyDirectory();
    MutexLocker change(g_changeMutex);
    recoverInterruptedChange(historyDir, uid);
    const QString path = QDir(historyDir).filePath(storeFileName(uid, !passphrase.isEmpty()));
    MutexLocker lock(g_registryMutex);
    g_openStores.push_back(OpenStore{engine, historyDir, uid, path, !passphrase.isEmpty()});
}

void storeReleased(const void* engine) {
    MutexLocker lock(g_registryMutex);
    for (auto it = g_openStores.begin(); it != g_openStores.end();) {
        if (it->engine == engine) {
            it = g_openStores.erase(it);
        } else {
            ++it;
        }
    }
}

bool changeDataBasePassphrase(quint64 uid, const QString& oldPassphrase, const QString& newPassphrase) {
    MutexLocker change(g_changeMutex);
    const QString historyDir = historyDirectory();
    const QDir dir(historyDir);
    recoverInterruptedChange(historyDir, uid);

    const QString oldName = storeFileName(uid, !oldPassphrase.isEmpty());
    const QString newName = storeFileName(uid, !newPassphrase.isEmpty());
    const QString oldPath = dir.filePath(oldName);
    const QString newPath = dir.filePath(newName);
    const QString temporary = dir.filePath(StoreFiles::rekeyTemporaryName(uid));
    const bool renamed = oldName != newName;
    if (isOpenHere(historyDir, uid))
        return refuse(QStringLiteral("an engine of this process has the store of user %1 open").arg(uid));
    if (!QFileInfo(oldPath).isFile()) return refuse(QStringLiteral("no store at %1").arg(oldPath));
    if (renamed && QFileInfo::exists(newPath))
        return refuse(QStringLiteral("a store already exists under the new name %1").arg(newPath));

    QString error;
    // Created when missing only so that the attached copy may be created: the store was checked
    // to exist above, and one without tables is refused below.
    auto db = openKeyed(oldPath, oldPassphrase, StoreRole::Maintenance, 0, error);
    if (!db) return refuse(QStringLiteral("cannot open %1: %2").arg(oldPath, error));
    int code = 0;
    if (!run(*db, "PRAGMA locking_mode=EXCLUSIVE;", error) ||
        !run(*db, "SELECT COUNT(*) FROM sqlite_master;", error, &code) ||
        !run(*db, "BEGIN EXCLUSIVE;", error, &code) || !run(*db, "COMMIT;", error, &code)) {
        if (code == kSqliteBusy || code == kSqliteLocked)
            return refuse(QStringLiteral("another connection has %1 open").arg(oldPath));
        return refuse(QStringLiteral("the old passphrase does not open %1").arg(oldPath));
    }
    std::vector<std::pair<QString, qint64>> counts;
    if (!tableCounts(db, counts, error))
        return refuse(QStringLiteral("cannot read %1: %2").arg(oldPath, error));
    if (counts.empty()) return refuse(QStringLiteral("%1 holds no tables").arg(oldPath));

    // From here on the store is locked against every other connection; a failure deletes the copy.
    removeStoreFiles(temporary);
    // The copy holds every message: made 0600 here (whatever the umask) before SQLite attaches it,
    // and it keeps that mode under the store's name.
    if (!StoreFiles::createPrivateFile(temporary))
        return fail(QStringLiteral("cannot create %1").arg(temporary), temporary);
    if (!attachCopy(db, temporary, newPassphrase, error) || !exportToCopy(db, error))
        return fail(QStringLiteral("copy into %1: %2").arg(temporary, error), temporary);
    if (!copyMatches(temporary, newPassphrase, counts, error)) return fail(error, temporary);
    if (!run(*db, "PRAGMA main.wal_checkpoint(TRUNCATE);", error))
        return fail(QStringLiteral("checkpoint of %1: %2").arg(oldPath, error), temporary);
    // This connection keeps the log index in its own memory, so any -shm is stale.
    removeIfPresent(oldPath + QLatin1String("-shm"));
    db.reset();
    if (QFileInfo::exists(oldPath + QLatin1String("-wal")) ||
        QFileInfo::exists(oldPath + QLatin1String("-shm")))
        return fail(QStringLiteral("%1 was opened by another connection during the change").arg(oldPath),
                    temporary);
    if (!syncPath(temporary, false)) return fail(QStringLiteral("cannot flush %1").arg(temporary), temporary);

    const QString marker = dir.filePath(StoreFiles::rekeyMarkerName(uid));
    if (renamed) {
        // Files of an earlier store under the new name would be read as this store's log.
        removeCompanions(newPath);
        if (!writeMarker(marker, oldName, newName) || !syncPath(historyDir, true)) {
            QFile::remove(marker);
            return fail(QStringLiteral("cannot write %1").arg(marker), temporary);
        }
    }
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(newPath).constData()) != 0) {
        QFile::remove(marker);
        return fail(QStringLiteral("cannot rename %1 to %2").arg(temporary, newPath), temporary);
    }
    syncPath(historyDir, true);
    if (renamed) {
        removeStoreFiles(oldPath);
        syncPath(historyDir, true);
        QFile::remove(marker);
        syncPath(historyDir, true);
    }
    removeSearchIndex(historyDir, uid);
    qInfo().noquote() << "passphrase changed:" << oldName << "->" << newName;
    return true;
}

bool backupDataBase(const QString& targetPath) {
    OpenStore store{};
    {
        MutexLocker lock(g_registryMutex);
        if (g_openStores.empty()) {
            qWarning() << "backup refused: no engine is initialised";
            return false;
        }
        store = g_openStores.back();
    }
    const QString passphrase = dataBasePassphrase();
    if (passphrase.isEmpty() == store.encrypted) {
        qWarning() << "backup refused: the passphrase setting has changed since init";
        return false;
    }
    const QFileInfo target(targetPath);
    if (targetPath.isEmpty() || target.exists() || target.isSymLink()) {
        qWarning().noquote() << "backup refused:" << targetPath << "exists";
        return false;
    }
    // One name per call, so that two backups at once never share a temporary file.
    static std::atomic<int> backups{0};
    const QString temporary = QStringLiteral("%1.part-%2-%3")
                                  .arg(target.absoluteFilePath())
                                  .arg(::getpid())
                                  .arg(backups.fetch_add(1));
    auto failed = [&](const QString& what) {
        removeStoreFiles(temporary);
        qWarning().noquote() << "backup failed:" << what;
        return false;
    };
    if (QFileInfo::exists(temporary) && !QFile::remove(temporary))
        return failed(QStringLiteral("cannot remove %1").arg(temporary));
    // The copy is the user's alone (0600 whatever the umask), made before SQLite attaches it.
    if (!StoreFiles::createPrivateFile(temporary))
        return failed(QStringLiteral("cannot create %1").arg(temporary));

    QString error;
    std::vector<std::pair<QString, qint64>> storeCounts;  // in the snapshot the copy was made from
    {
        const auto db =
            openKeyed(store.path, passphrase, StoreRole::Maintenance, dataBaseBusyTimeout(), error);
        if (!db) return failed(QStringLiteral("cannot open %1: %2").arg(store.path, error));
        // The store's journal mode stays as the engine set it: this connection only reads it.
        if (!attachCopy(db, temporary, passphrase, error) || !exportToCopy(db, error, &storeCounts))
            return failed(QStringLiteral("copy of %1: %2").arg(store.path, error));
    }
    if (!syncPath(temporary, false)) return failed(QStringLiteral("cannot flush %1").arg(temporary));
    // A copy that does not open with the key the way a store is opened (written with other cipher
    // settings, or damaged on its way to the disk) or lacks rows is not a backup: it is never put
    // in place, and the call reports the failure.
    if (!copyMatches(temporary, passphrase, storeCounts, error))
        return failed(QStringLiteral("the copy of %1 does not read back: %2").arg(store.path, error));
    // Appears complete under its name, and never over a file that came meanwhile.
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(target.absoluteFilePath());
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL || ::link(from.constData(), to.constData()) != 0)
            return failed(QStringLiteral("cannot create %1").arg(targetPath));
        QFile::remove(temporary);
    }
    syncPath(target.absolutePath(), true);
    qInfo().noquote() << "backup written:" << target.absoluteFilePath();
    return true;
}

}  // namespace KivEngine
