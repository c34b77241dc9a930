#include "IndexFile.h"

#include <sqlite3.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "SearchStatements.h"
#include "connection/StoreFiles.h"
#include "connection/StoreOperation.h"
#include "connection/WalCheckpointer.h"

namespace KivEngine {
namespace IndexFile {

namespace {

const char kFailure[] = "search index: ";

Opened failure(StoreOperation& op) {
    return isDamage(op.query()) ? Opened::Bad : Opened::Failed;
}

// A hash of the id of the machine's boot (Linux); 0 where it cannot be read.
qint32 bootHash() {
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    const QByteArray id = file.readAll().trimmed();
    if (id.isEmpty()) return 0;
    quint32 hash = 2166136261u;
    for (char c : id) {
        hash ^= static_cast<quint8>(c);
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : static_cast<qint32>(hash);
}

// A build without the log that stopped cleanly in this boot is taken up again (marked as under way,
// in the log the open has switched the file to); anything else is Bad.
Opened takeUpStopped(StoreOperation& op, const QString& path) {
    qint32 boot = 0;
    if (!op.read(
            SearchSql::kReadBoot, [](auto&) {}, [&](auto& q) { boot = q.intValue(0); }))
        return failure(op);
    const qint32 now = bootHash();
    if (now == 0 || boot != now || StoreFiles::openInAnotherProcess(path)) return Opened::Bad;
    if (!op.run(SearchSql::kMarkBuilding)) return failure(op);
    qInfo() << "search index: the build from nothing that a release stopped is taken up:" << path;
    return Opened::Usable;
}

// The tables of an index of this layout, on a file that holds nothing else.
Opened prepare(const Connection& index, const QString& path) {
    StoreOperation op(index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    int format = -1;
    if (!op.read(
            SearchSql::kReadFormat, [](auto&) {}, [&](auto& q) { format = q.intValue(0); }))
        return failure(op);
    qint64 foreign = 0;
    if (!op.read(
            SearchSql::kForeignTables, [](auto&) {}, [&](auto& q) { foreign = q.longLongValue(0); }))
        return failure(op);
    if (format == SearchSql::kStoppedFormat && foreign == 0) return takeUpStopped(op, path);
    if ((format != 0 && format != SearchSql::kFormat) || foreign != 0) return Opened::Bad;
    // The tables and the layout's number are made in one transaction: a file of this layout holds
    // them, and opening it writes nothing.
    if (format == SearchSql::kFormat) return Opened::Usable;
    // Outside a transaction, and only while the file holds no table yet.
    if (!op.run(SearchSql::kAutoVacuum) || !op.run(SearchSql::kVacuum)) return failure(op);
    const bool made = op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
        return op.run(SearchSql::kCreateText) && op.run(SearchSql::kAutoMerge) &&
               op.run(SearchSql::kCreateState) && op.run(SearchSql::kCreateZone) &&
               op.run(SearchSql::kCreateMeta) && op.run(SearchSql::kInitMeta) &&
               op.run(SearchSql::kWriteFormat);
    });
    return made ? Opened::Usable : failure(op);
}

bool journalMode(StoreOperation& op, const QString& sql, QString& mode) {
    return op.read(
        sql, [](auto&) {}, [&](auto& q) { mode = q.stringValue(0); });
}

}  // namespace

bool stopUnlogged(const Connection& index) {
    const qint32 boot = bootHash();
    if (boot == 0) return false;
    StoreOperation op(index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    return op.run(SearchSql::kWriteBoot.arg(boot)) && op.run(SearchSql::kMarkStopped);
}

bool beginUnlogged(const Connection& index) {
    StoreOperation op(index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    const auto logged = [&] {
        qInfo() << "search index built with its log: another process uses the file";
        return op.run(SearchSql::kWriteFormat);
    };
    // Leaving the log needs the file to itself: with another process's connection open, SQLite
    // would wait the whole busy timeout for it (under the index lock, which release waits for).
    const char* path = sqlite3_db_filename(index->handle(), "main");
    if (path && StoreFiles::openInAnotherProcess(QFile::decodeName(path))) return logged();
    // The mark is in the file before the first write without the log: committed to the log, then
    // copied into the file and synced as the connection leaves the log.
    if (!op.run(SearchSql::kMarkBuilding)) return false;
    QString mode;
    if (!journalMode(op, SearchSql::kUnloggedWrites, mode) ||
        mode.compare(QLatin1String("memory"), Qt::CaseInsensitive) != 0)
        return logged();  // another process opened the file in the log's mode meanwhile
    return op.run(SearchSql::kNoSync);
}

bool endUnlogged(const Connection& index) {
    StoreOperation op(index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    QString mode;
    if (!op.run(SearchSql::kSync) || !journalMode(op, SearchSql::kLoggedWrites, mode)) return false;
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        qWarning() << "search index: the file did not go back to the log's mode:" << mode;
        return false;
    }
    // The checkpoint must have copied the whole log (no reader of another process held it back).
    int busy = 1;
    if (!op.run(SearchSql::kMarkBuilding) ||
        !op.read(
            SearchSql::kSyncedCheckpoint, [](auto&) {}, [&](auto& q) { busy = q.intValue(0); }))
        return false;
    if (busy != 0) {
        qInfo() << "search index: the build's last checkpoint waits for another process's reader";
        return false;
    }
    return op.run(SearchSql::kWriteFormat);
}

bool unlogged(const Connection& index, bool& out) {
    StoreOperation op(index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    int format = 0;
    if (!op.read(
            SearchSql::kReadFormat, [](auto&) {}, [&](auto& q) { format = q.intValue(0); }))
        return false;
    out = format == SearchSql::kBuildingFormat;
    return true;
}

QString pathFor(const QString& storePath) {
    return StoreFiles::searchIndexPath(storePath);
}

bool isDamage(const KivSQLite::KivSqlQuery& query) {
    return isDamage(query.lastErrorCode());
}

bool isDamage(int errorCode) {
    const int code = errorCode & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

Opened open(const QString& path, const SearchStore& store, Connection& out) {
    out.reset();
    if (!store.indexKey) {
        qWarning() << "search index not opened: the store did not read with its passphrase";
        return Opened::Failed;
    }
    // Holds the words of the user's messages: made 0600 before SQLite opens it, so that the log
    // files SQLite derives from it get the same mode.
    StoreFiles::createPrivateFile(path);
    Connection index;
    try {
        index = StoreFiles::openFile(path, StoreRole::SearchIndex, store.busyTimeoutMs);
        // The first statements that read the file: a wrong key or a file that is no database fails
        // here with SQLITE_NOTADB.
        StoreFiles::configure(*index, StoreRole::SearchIndex, *store.indexKey);
    } catch (const SQLite::Exception& e) {
        const int code = e.resultCode() & 0xff;
        const bool bad = index && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB);
        if (code == SQLITE_NOTADB)
            qWarning() << "search index does not open with this store's key (an index of an older version, "
                          "of another store or passphrase, or no index):"
                       << e.what();
        else
            qWarning() << "search index open failed:" << e.what();
        return bad && !StoreFiles::openInAnotherProcess(path) ? Opened::Bad : Opened::Failed;
    }
    Opened opened = prepare(index, path);
    if (opened == Opened::Usable) out = std::move(index);
    if (opened == Opened::Bad && StoreFiles::openInAnotherProcess(path)) opened = Opened::Failed;
    return opened;
}

Opened replace(const QString& path, const SearchStore& store, Connection& out) {
    out.reset();
    if (StoreFiles::openInAnotherProcess(path)) return Opened::Shared;
    qWarning() << "search index replaced:" << path;
    const QString aside = StoreFiles::setAsidePath(path);
    // A rename is instant whatever the file's size; where one fails, or the name is not a file (a
    // directory is left where it is, and the open fails), it is removed here as before.
    const QStringList from = StoreFiles::companions(path) << path;
    const QStringList to = StoreFiles::companions(aside) << aside;
    for (int i = 0; i < from.size(); ++i) {
        const QFileInfo info(from[i]);
        if (!info.exists()) continue;
        if (!info.isFile() ||
            ::rename(QFile::encodeName(from[i]).constData(), QFile::encodeName(to[i]).constData()) != 0)
            QFile::remove(from[i]);
    }
    return open(path, store, out);
}

void close(Connection& index, const QString& path, const SearchStore& store) {
    if (!index) return;
    const QFileInfo log(path + QStringLiteral("-wal"));
    Connection holder;
    if (log.exists() && log.size() > WalCheckpointer::kBoundBytes) {
        sqlite3* handle = index->handle();
        // The close then syncs nothing (synchronous off: what the log holds is as durable as the
        // index's usual setting made it), and the log it keeps is not deleted nor cut.
        int persist = 1;
        sqlite3_file_control(handle, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        sqlite3_exec(handle, "PRAGMA journal_size_limit=-1;", nullptr, nullptr, nullptr);
        sqlite3_exec(handle, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
        sqlite3_interrupt(handle);
        // The SQLite here (3.15) copies the whole log into the file as a connection closes, whenever
        // it can lock the file exclusively, and an interrupt does not stop that copy: a read-only
        // connection that has read the file holds it shared across the close, and its own close
        // copies nothing (a read-only connection never checkpoints) and leaves the log as it is.
        if (store.indexKey) {
            try {
                holder = StoreFiles::openFile(path, StoreRole::SearchIndexView, 0);
                StoreFiles::configure(*holder, StoreRole::SearchIndexView, *store.indexKey);
                holder->exec("SELECT count(*) FROM sqlite_master;");
            } catch (const std::exception& e) {
                qWarning() << "search index: its log is copied as it closes:" << e.what();
                holder.reset();
            }
        }
        qInfo() << "search index closed with its log left for the next start:" << log.size() << "bytes";
    }
    index.reset();
    holder.reset();
}

void removeSetAside(const QString& path) {
    StoreFiles::removeDatabaseFiles(StoreFiles::setAsidePath(path), true);
}

}  // namespace IndexFile
}  // namespace KivEngine
