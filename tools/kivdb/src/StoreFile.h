// StoreFile: the tool's own read-only connection to a store file, for what the engine interface
// does not give (integrity, schema, row counts, raw rows).
//
// The file is opened with SQLite::OPEN_READONLY, so no statement run here can change it. The key
// statement is the only place the passphrase goes. Used by one thread; owns its connection.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <memory>

#include "KivSqlCipherCppEngine/Database.h"

namespace Kivdb {

struct SchemaEntry {
    QString type;  // table, index, trigger or view
    QString name;
    QString table;
    QString sql;
};

struct TableVersionRow {
    int id = 0;
    int version = 0;
    QString desc;
};

class StoreFile {
public:
    // Opens and keys the file, then reads its schema to prove the key. Null with a message when
    // the file is missing, is not a store, or the passphrase does not open it.
    static std::unique_ptr<StoreFile> open(const QString& path, const QString& passphrase, QString& error);

    std::shared_ptr<SQLite::Database> connection() const { return m_db; }
    const QString& path() const { return m_path; }

    QVector<SchemaEntry> schema(bool* ok = nullptr) const;
    // The store's own tables (sqlite_sequence and the other internal ones left out), in schema order.
    QStringList tables(bool* ok = nullptr) const;
    // COUNT(*) of a table; -1 when it fails.
    qint64 rowCount(const QString& table) const;
    // The first column of the first row of a statement; invalid on failure or no row.
    QVariant scalar(const QString& sql, QString* error = nullptr) const;
    QVector<TableVersionRow> tableVersions(bool* ok = nullptr) const;

    // A table or column name as an SQL identifier: names come from the file, never trusted as text.
    static QString quoted(const QString& identifier);

private:
    StoreFile(std::shared_ptr<SQLite::Database> db, const QString& path)
        : m_db(std::move(db)), m_path(path) {}

    std::shared_ptr<SQLite::Database> m_db;
    QString m_path;
};

}  // namespace Kivdb
