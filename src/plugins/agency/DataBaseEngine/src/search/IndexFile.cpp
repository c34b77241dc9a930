#include "IndexFile.h"

#include <sqlite3.h>

#include <QDebug>

#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "SearchStatements.h"
#include "StoreFiles.h"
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
    return StoreFiles::searchIndexPath(storePath);
}

bool isDamage(const KivSQLite::KivSqlQuery& query) {
    const int code = query.lastErrorCode() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

Opened open(const QString& path, const SearchStore& store, Connection& out) {
    out.reset();
    // Holds the words of the user's messages: made 0600 before SQLite opens it, so that the log
    // files SQLite derives from it get the same mode.
    StoreFiles::createPrivateFile(path);
    Connection index;
    try {
        index = StoreFiles::openFile(path, StoreRole::SearchIndex, store.busyTimeoutMs);
        // The first statements that read the file: a wrong key or a file that is no database fails
        // here with SQLITE_NOTADB.
        StoreFiles::configure(*index, StoreRole::SearchIndex, KeyStatement::passphrase(store.passphrase));
    } catch (const SQLite::Exception& e) {
        qWarning() << "search index open failed:" << e.what();
        const int code = e.resultCode() & 0xff;
        return index && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) ? Opened::Bad : Opened::Failed;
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
    StoreFiles::removeDatabaseFiles(path, true);
    return open(path, store, out);
}

}  // namespace IndexFile
}  // namespace KivEngine
