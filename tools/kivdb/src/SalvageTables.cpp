#include "SalvageTables.h"

#include <QRegularExpression>

namespace Kivdb {
namespace Salvage {

bool run(sqlite3* db, const QString& sql) {
    return sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

qint64 count(sqlite3* db, const QString& table) {
    sqlite3_stmt* statement = nullptr;
    qint64 n = -1;
    const QByteArray sql = QStringLiteral("SELECT count(*) FROM %1").arg(quotedIdentifier(table)).toUtf8();
    if (sqlite3_prepare_v2(db, sql.constData(), sql.size(), &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        n = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return n;
}

void bindRecordValue(sqlite3_stmt* statement, int parameter, const RecordValue& value) {
    switch (value.type) {
        case RecordValue::Integer:
            sqlite3_bind_int64(statement, parameter, value.integer);
            break;
        case RecordValue::Real:
            sqlite3_bind_double(statement, parameter, value.real);
            break;
        case RecordValue::Text:
            sqlite3_bind_text(statement, parameter, value.bytes.constData(), value.bytes.size(),
                              SQLITE_TRANSIENT);
            break;
        case RecordValue::Blob:
            sqlite3_bind_blob(statement, parameter, value.bytes.constData(), value.bytes.size(),
                              SQLITE_TRANSIENT);
            break;
        case RecordValue::Null:
            sqlite3_bind_null(statement, parameter);
    }
}

// Copies the rows SQLite can read of one table; false when writing failed (error set).
bool copyTable(DamageReader& reader, Target& target, const SourceTable& source, TableResult& result,
               QString& error, bool& interrupted) {
    const QStringList targetColumns = DamageReader(target.db()).columnsOf(source.name);
    QStringList columns;
    for (const QString& column : source.columns)
        if (targetColumns.contains(column, Qt::CaseInsensitive)) columns << column;
    RowWriter writer(target, source.name, columns);
    bool failed = false;
    const TableRead read = reader.read(source.name, columns, [&](sqlite3_stmt* row) {
        const RowWriter::Result r =
            writer.insert(columns.size(), [&](sqlite3_stmt* insert, int parameter, int column) {
                sqlite3_bind_value(insert, parameter, sqlite3_column_value(row, column + 1));
            });
        if (r == RowWriter::Failed) {
            failed = true;
            error = writer.error();
            return false;
        }
        if (r == RowWriter::Refused)
            ++result.refused;
        else
            ++result.inserted;
        return true;
    });
    result.readBySqlite = read.rowsRead;
    result.firstError = read.firstError;
    for (const UnreadableRange& range : read.unreadable) result.unreadable.append({range.first, range.last});
    interrupted = read.interrupted;
    return !failed;
}

// AUTOINCREMENT numbers never go back: the host may still hold local ids of rows that were lost.
// False with the error when a sequence could not be written.
bool keepSequences(Target& target, const QVector<QPair<QString, qint64>>& sequences, QString& error) {
    sqlite3_stmt* update = nullptr;
    const char sql[] =
        "INSERT OR REPLACE INTO sqlite_sequence(rowid, name, seq)\n"
        "SELECT (SELECT rowid FROM sqlite_sequence WHERE name=?1), ?1,\n"
        "       max(?2, coalesce((SELECT seq FROM sqlite_sequence WHERE name=?1), 0))";
    if (sqlite3_prepare_v2(target.db(), sql, -1, &update, nullptr) != SQLITE_OK) {
        error = QString::fromUtf8(sqlite3_errmsg(target.db()));
        return false;
    }
    bool ok = true;
    for (const auto& sequence : sequences) {
        const QByteArray name = sequence.first.toUtf8();
        sqlite3_bind_text(update, 1, name.constData(), name.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 2, sequence.second);
        if (sqlite3_step(update) != SQLITE_DONE) {
            error = QString::fromUtf8(sqlite3_errmsg(target.db()));
            ok = false;
        }
        sqlite3_reset(update);
        if (!ok) break;
    }
    sqlite3_finalize(update);
    return ok;
}

// The sequences of the damaged store as SQLite reads them; false when they cannot all be read.
bool readSequences(sqlite3* source, QVector<QPair<QString, qint64>>& sequences) {
    DamageReader reader(source);
    const TableRead read = reader.read(
        QStringLiteral("sqlite_sequence"), {QStringLiteral("name"), QStringLiteral("seq")},
        [&](sqlite3_stmt* row) {
            sequences.append({QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(row, 1))),
                              sqlite3_column_int64(row, 2)});
            return true;
        });
    return read.complete();
}

// The columns of a table of db, their affinity and its INTEGER PRIMARY KEY column.
void describeTable(sqlite3* db, SourceTable& table) {
    table.columns.clear();
    table.textColumns.clear();
    int primaryKeys = 0;
    int integerKey = -1;
    sqlite3_stmt* info = nullptr;
    const QByteArray pragma =
        QStringLiteral("PRAGMA table_info(%1)").arg(quotedIdentifier(table.name)).toUtf8();
    if (sqlite3_prepare_v2(db, pragma.constData(), -1, &info, nullptr) == SQLITE_OK)
        for (int i = 0; sqlite3_step(info) == SQLITE_ROW; ++i) {
            table.columns << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
            const QString type =
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info, 2))).toUpper();
            // SQLite's affinity rules: INT first, then CHAR, CLOB or TEXT.
            table.textColumns << (!type.contains(QLatin1String("INT")) &&
                                  (type.contains(QLatin1String("CHAR")) ||
                                   type.contains(QLatin1String("CLOB")) ||
                                   type.contains(QLatin1String("TEXT"))));
            if (sqlite3_column_int(info, 5) > 0) {
                ++primaryKeys;
                if (type == QLatin1String("INTEGER")) integerKey = i;
            }
        }
    sqlite3_finalize(info);
    table.rowidColumn = primaryKeys == 1 ? integerKey : -1;
}

// The columns of a table from its CREATE TABLE text, compiled in a database of its own in memory
// (the text comes from a damaged file: only a plain CREATE TABLE of that name is compiled).
bool columnsFromDefinition(const QString& name, const QString& sql, SourceTable& table) {
    static const QRegularExpression plainCreate(
        QStringLiteral("^\\s*CREATE\\s+TABLE\\s+\"?([A-Za-z_][A-Za-z0-9_]*)\"?\\s*\\("),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = plainCreate.match(sql);
    if (!match.hasMatch() || match.captured(1).compare(name, Qt::CaseInsensitive) != 0 ||
        sql.contains(QLatin1Char(';')))
        return false;
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK &&
        run(db, sql)) {
        describeTable(db, table);
        ok = !table.columns.isEmpty();
    }
    sqlite3_close(db);
    return ok;
}

bool looksLikeSchemaRow(const PageRow& row) {
    if (row.values.size() != 5 || row.values[0].type != RecordValue::Text ||
        row.values[1].type != RecordValue::Text || row.values[3].type != RecordValue::Integer)
        return false;
    const QByteArray& type = row.values[0].bytes;
    return type == "table" || type == "index" || type == "view" || type == "trigger";
}

// The ranges in rowid order, those that touch or overlap made one.
QVector<Range> merged(QVector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    QVector<Range> out;
    for (const Range& r : ranges) {
        if (!out.isEmpty() && (out.back().last == kMaxRowid || r.first <= out.back().last + 1))
            out.back().last = std::max(out.back().last, r.last);
        else
            out.append(r);
    }
    return out;
}

// Every intersection of the ranges of a with those of b.
QVector<Range> intersect(const QVector<Range>& a, const QVector<PageGap>& b) {
    QVector<Range> out;
    for (const Range& x : a)
        for (const PageGap& y : b) {
            const qint64 first = std::max(x.first, y.first), last = std::min(x.last, y.last);
            if (first <= last) out.append({first, last});
        }
    return out;
}

// The schema SQLite reads: every table with its root page, columns and rowid column.
QVector<SourceTable> tablesThroughSqlite(const StoreFile& store, const QStringList& names) {
    QVector<SourceTable> tables;
    sqlite3* db = store.connection()->handle();
    for (const QString& name : names) {
        SourceTable table;
        table.name = name;
        const QString literal =
            QStringLiteral("'%1'").arg(QString(name).replace(QLatin1Char('\''), QLatin1String("''")));
        table.root =
            store
                .scalar(QStringLiteral("SELECT rootpage\nFROM sqlite_master\nWHERE type='table' AND name=%1")
                            .arg(literal))
                .toUInt();
        describeTable(db, table);
        tables.append(table);
    }
    return tables;
}

// The schema read from the pages of sqlite_master: from page 1 down, and where page 1 or a page
// below it is damaged, from the leaf pages of the schema that no readable page points to.
QVector<SourceTable> tablesFromPages(BtreeReader& pages, bool& complete, quint32& sequenceRoot) {
    QVector<SourceTable> tables;
    QSet<QString> seen;
    sequenceRoot = 0;
    auto take = [&](const PageRow& row) {
        if (!looksLikeSchemaRow(row) || row.values[0].bytes != "table") return;
        const QString name = QString::fromUtf8(row.values[1].bytes);
        if (seen.contains(name)) return;
        seen.insert(name);
        const quint32 root = static_cast<quint32>(row.values[3].integer);
        if (name == QLatin1String("sqlite_sequence")) {
            sequenceRoot = root;
            return;
        }
        if (name.startsWith(QLatin1String("sqlite_"))) return;
        SourceTable table;
        table.name = name;
        table.root = root;
        if (row.values[4].type == RecordValue::Text &&
            columnsFromDefinition(name, QString::fromUtf8(row.values[4].bytes), table))
            tables.append(table);
    };
    const QVector<PageGap> gaps = pages.walk(1, [&](const PageRow& row) {
        take(row);
        return true;
    });
    complete = gaps.isEmpty();
    if (!complete)
        for (quint32 leaf : pages.orphanLeaves())
            for (const PageRow& row : pages.leafRows(leaf)) take(row);
    return tables;
}

}  // namespace Salvage
}  // namespace Kivdb
