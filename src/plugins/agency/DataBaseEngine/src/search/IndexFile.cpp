#include "IndexFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <cerrno>

#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "SearchStatements.h"
#include "StoreOperation.h"

namespace KivEngine {
namespace IndexFile {

namespace {

const char kFailure[] = "search index: ";

// The compression of the index's stored texts (zlib through Qt), registered on its connection.
void pack(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
    const QByteArray text(reinterpret_cast<const char*>(sqlite3_value_text(values[0])),
                          sqlite3_value_bytes(values[0]));
    const QByteArray packed = qCompress(text, 1);
    sqlite3_result_blob(context, packed.constData(), packed.size(), SQLITE_TRANSIENT);
}

void unpack(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
    const QByteArray packed(reinterpret_cast<const char*>(sqlite3_value_blob(values[0])),
                            sqlite3_value_bytes(values[0]));
    const QByteArray text = qUncompress(packed);
    sqlite3_result_text(context, text.constData(), text.size(), SQLITE_TRANSIENT);
}

std::string keyStatement(const QString& passphrase) {
    QString quoted = passphrase;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QStringLiteral("PRAGMA key='%1';").arg(quoted).toStdString();
}

// The index holds the words of the user's messages: a file made here is the user's alone.
bool createPrivateFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

void removeFiles(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) QFile::remove(path + QLatin1String(suffix));
}

Opened failure(StoreOperation& op) {
    return isDamage(op.query()) ? Opened::Bad : Opened::Failed;
}

// The tables of an index of this layout, on a file that holds nothing else.
Opened prepare(const Connection& index) {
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
    if ((format != 0 && format != SearchSql::kFormat) || foreign != 0) return Opened::Bad;
    // The tables and the layout's number are made in one transaction: a file of this layout holds
    // them, and opening it writes nothing.
    if (format == SearchSql::kFormat) return Opened::Usable;
    const bool made = op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
        return op.run(SearchSql::kCreateText) && op.run(SearchSql::kCreateState) &&
               op.run(SearchSql::kWriteFormat);
    });
    return made ? Opened::Usable : failure(op);
}

}  // namespace

QString pathFor(const QString& storePath) {
    QString path = storePath;
    if (path.endsWith(QLatin1String(".db"))) path.chop(3);
    return path + QStringLiteral("_search.db");
}

bool isDamage(const KivSQLite::KivSqlQuery& query) {
    const int code = query.lastErrorCode() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

Opened open(const QString& path, const SearchStore& store, Connection& out) {
    out.reset();
    if (!createPrivateFile(path)) {
        qWarning() << "search index cannot be made:" << path;
        return Opened::Failed;
    }
    Connection index;
    try {
        index = std::make_shared<SQLite::Database>(path.toUtf8().constData(), SQLite::OPEN_READWRITE,
                                                   store.busyTimeoutMs, nullptr);
        index->exec(keyStatement(store.passphrase));
        index->exec("PRAGMA cipher_compatibility = 3;");
        // A common word's list is megabytes long, and SQLCipher authenticates and decrypts every
        // page of it: pages four times the store's cost a quarter of the checks (the file is its
        // own, so its layout is free), and the cache holds a list while a search reads it.
        if (!store.passphrase.isEmpty()) index->exec("PRAGMA cipher_page_size = 4096;");
        index->exec("PRAGMA cache_size = -16384;");
    } catch (const std::exception& e) {
        qWarning() << "search index open failed:" << e.what();
        return Opened::Failed;
    }
    {
        // The first statements that read the file: a wrong key or a file that is no database fails
        // here with SQLITE_NOTADB.
        StoreOperation op(index, KIV_CALL_SITE);
        op.setFailureLog(QtWarningMsg, kFailure);
        if (!op.run(QStringLiteral("PRAGMA journal_mode=WAL"))) return failure(op);
        // Anything the last transactions of a power loss take is found again by the next walk.
        if (!op.run(QStringLiteral("PRAGMA synchronous=NORMAL"))) return failure(op);
    }
    sqlite3_create_function(index->handle(), "kiv_search_pack", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                            nullptr, pack, nullptr, nullptr);
    sqlite3_create_function(index->handle(), "kiv_search_unpack", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                            nullptr, unpack, nullptr, nullptr);
    const Opened opened = prepare(index);
    if (opened == Opened::Usable) out = std::move(index);
    return opened;
}

Opened replace(const QString& path, const SearchStore& store, Connection& out) {
    out.reset();
    qWarning() << "search index replaced:" << path;
    removeFiles(path);
    return open(path, store, out);
}

}  // namespace IndexFile
}  // namespace KivEngine
