#include "StoreFile.h"

#include <QFileInfo>

#include "KivSqlCipherCppEngine/KivSqlQuery.h"

namespace Kivdb {

namespace {

// The key statement, its single quotes doubled so the passphrase stays one SQL string literal.
std::string keyStatement(const QString& passphrase) {
    QString quoted = passphrase;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QStringLiteral("PRAGMA key='%1';").arg(quoted).toStdString();
}

const char kReadSchema[] = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid";
const char kReadTableVersions[] = "SELECT ID, Version, Desc FROM TableVersion ORDER BY ID";

}  // namespace

std::unique_ptr<StoreFile> StoreFile::open(const QString& path, const QString& passphrase, QString& error) {
    if (!QFileInfo(path).isFile()) {
        error = QStringLiteral("no store at %1").arg(path);
        return nullptr;
    }
    std::shared_ptr<SQLite::Database> db;
    try {
        db = std::make_shared<SQLite::Database>(path.toUtf8().constData(), SQLite::OPEN_READONLY, 5000);
        if (!passphrase.isEmpty()) {
            db->exec(keyStatement(passphrase));
            db->exec("PRAGMA cipher_compatibility = 3;");
        }
    } catch (const std::exception& e) {
        error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(e.what()));
        return nullptr;
    }
    std::unique_ptr<StoreFile> store(new StoreFile(db, path));
    // The key is only checked when a page is read: a wrong passphrase and a file that is no
    // database look the same from here.
    QString readError;
    if (!store->scalar(QStringLiteral("SELECT count(*) FROM sqlite_master"), &readError).isValid()) {
        // SQLITE_NOTADB (26) is all SQLCipher can say about a wrong key; anything else is damage.
        const bool notADatabase = readError.endsWith(QLatin1String("(26)"));
        const QString hint = !notADatabase          ? QStringLiteral("a damaged store")
                             : passphrase.isEmpty() ? QStringLiteral("not a store, or an encrypted one")
                                                    : QStringLiteral("wrong passphrase, or not a store");
        error = QStringLiteral("cannot open %1: %2 (%3)").arg(path, readError, hint);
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
                        query.value(3).toString()});
    }
    if (ok) *ok = ran && query.lastError().isEmpty();
    return entries;
}

QStringList StoreFile::tables(bool* ok) const {
    QStringList names;
    for (const SchemaEntry& entry : schema(ok))
        if (entry.type == QLatin1String("table") && !entry.name.startsWith(QLatin1String("sqlite_")))
            names.append(entry.name);
    return names;
}

qint64 StoreFile::rowCount(const QString& table) const {
    const QVariant count = scalar(QStringLiteral("SELECT count(*) FROM %1").arg(quoted(table)));
    return count.isValid() ? count.toLongLong() : -1;
}

QVariant StoreFile::scalar(const QString& sql, QString* error) const {
    KivSQLite::KivSqlQuery query(m_db);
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

QString StoreFile::quoted(const QString& identifier) {
    QString text = identifier;
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

}  // namespace Kivdb
