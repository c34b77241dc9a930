// The parts of salvage (SalvageCommand.cpp) below its one command: what is known of a table of the
// damaged store and of its result, the new store written in transactions, the insert of rows as
// the engine inserts them, the id sequences, and the schema read through SQLite or page by page.
// One thread; nothing here opens the damaged store (see PageReader.h for when its pages are read).
#pragma once

#include <sqlite3.h>

#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>
#include <algorithm>
#include <functional>
#include <limits>

#include "DamageReader.h"
#include "PageReader.h"
#include "StoreFile.h"

namespace Kivdb {
namespace Salvage {

// The engine writes these itself when it makes the new store: this build's versions, not the
// damaged store's.
inline const QStringList kWrittenByTheEngine = {QStringLiteral("TableVersion")};
// Tables the engine fills with a first row on creation; the salvaged rows take their place.
inline const QStringList kReplacedWhole = {QStringLiteral("SnapTime")};

constexpr quint64 kRowsPerCommit = 20000;
constexpr qint64 kMaxRowid = std::numeric_limits<qint64>::max();
constexpr qint64 kMinRowid = std::numeric_limits<qint64>::min();

// Rowids first..last (inclusive) that may have held rows no reader could reach.
struct Range {
    qint64 first = 0;
    qint64 last = 0;
    bool contains(qint64 rowid) const { return rowid >= first && rowid <= last; }
};

inline bool inAny(const QVector<Range>& ranges, qint64 rowid) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return r.contains(rowid); });
}

// What the reader of the damaged store knows of one of its tables.
struct SourceTable {
    QString name;
    quint32 root = 0;
    QStringList columns;          // in declaration order, as its records hold them
    QVector<bool> textColumns;    // columns of TEXT affinity: they never hold a number
    int rowidColumn = -1;         // the INTEGER PRIMARY KEY column, stored as NULL: its value is the rowid
    bool definitionLost = false;  // read as this build defines it: its root page is not known

    // Whether a record can be a row of this table: a number of columns it held in some version
    // (columns are only ever added), NULL in the rowid column, no number in a TEXT column.
    bool fits(const PageRow& row) const {
        const int n = row.values.size();
        if (n > columns.size() || n * 2 <= columns.size()) return false;
        for (int i = 0; i < n; ++i) {
            const RecordValue::Type type = row.values[i].type;
            if (i == rowidColumn
                    ? type != RecordValue::Null
                    : textColumns[i] && (type == RecordValue::Integer || type == RecordValue::Real))
                return false;
        }
        return true;
    }
};

struct TableResult {
    QString table;
    quint64 readBySqlite = 0;
    quint64 readByPages = 0;  // read page by page from where SQLite could not go
    quint64 refused = 0;      // read, but the new store refused them (values that break its constraints)
    quint64 inserted = 0;
    qint64 kept = 0;  // rows in the new table
    QVector<Range> unreadable;
    quint64 recoveredInRanges = 0;  // rows found on pages no readable page points to, inside `unreadable`
    quint64 damagedCells = 0;       // cells of readable pages that do not hold together
    qint64 highestRowid = -1;       // from sqlite_sequence: bounds a range open at the top
    QString firstError;

    quint64 read() const { return readBySqlite + readByPages; }
    // Rows lost: rowids inside the unreadable ranges not found after all, cells that did not hold
    // together, rows the new store refused. -1 when a range is open at the top with no bound known.
    qint64 lost() const {
        qint64 sum = static_cast<qint64>(refused + damagedCells) - static_cast<qint64>(recoveredInRanges);
        for (const Range& r : unreadable) {
            // The engine's tables number their rows from 1.
            const qint64 first = std::max<qint64>(r.first, 1);
            qint64 last = r.last;
            if (last == kMaxRowid) {
                if (highestRowid < 0) return -1;
                last = highestRowid;  // AUTOINCREMENT never gives an id above its sequence
            }
            if (last < first) continue;
            if (last - first >= kMaxRowid - std::max<qint64>(sum, 0))
                return -1;  // no count that large is real
            sum += last - first + 1;
        }
        return std::max<qint64>(sum, 0);
    }
    QString rangesText() const {
        QStringList parts;
        for (const Range& r : unreadable)
            parts << (r.last == kMaxRowid ? QStringLiteral("%1-").arg(r.first == kMinRowid ? 1 : r.first)
                      : r.first == r.last
                          ? QString::number(r.first)
                          : QStringLiteral("%1-%2").arg(r.first == kMinRowid ? 1 : r.first).arg(r.last));
        return parts.isEmpty() ? QString() : QStringLiteral("rowids ") + parts.join(QStringLiteral(", "));
    }
};

// Runs SQL text on db; false when it fails.
bool run(sqlite3* db, const QString& sql);
// COUNT(*) of a table of db; -1 when it fails.
qint64 count(sqlite3* db, const QString& table);

// The new store, written in transactions of kRowsPerCommit rows.
class Target {
public:
    explicit Target(sqlite3* db) : m_db(db) {}
    sqlite3* db() const { return m_db; }
    bool rowWritten() {
        if (++m_sinceCommit < kRowsPerCommit) return true;
        m_sinceCommit = 0;
        return run(m_db, QStringLiteral("COMMIT")) && run(m_db, QStringLiteral("BEGIN"));
    }

private:
    sqlite3* m_db;
    quint64 m_sinceCommit = 0;
};

// Inserts rows of one table as the engine does (INSERT OR REPLACE), naming the columns that the
// source and the new table share. A record of an older table version holds fewer columns: the
// statement names only those it holds, and the others take the new table's defaults.
class RowWriter {
public:
    enum Result { Inserted, Refused, Failed };

    RowWriter(Target& target, const QString& table, const QStringList& sourceColumns)
        : m_target(target), m_table(table) {
        const QStringList targetColumns = DamageReader(target.db()).columnsOf(table);
        for (int i = 0; i < sourceColumns.size(); ++i)
            if (targetColumns.contains(sourceColumns[i], Qt::CaseInsensitive))
                m_shared.append({i, sourceColumns[i]});
    }
    ~RowWriter() {
        for (sqlite3_stmt* statement : m_statements) sqlite3_finalize(statement);
    }
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // bind(statement, parameter, source column) binds one value.
    Result insert(int valueCount, const std::function<void(sqlite3_stmt*, int, int)>& bind) {
        sqlite3_stmt* statement = statementFor(valueCount);
        if (!statement) return Failed;
        int parameter = 0;
        for (const auto& column : m_shared)
            if (column.first < valueCount) bind(statement, ++parameter, column.first);
        const int rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (rc == SQLITE_DONE) return m_target.rowWritten() ? Inserted : fail();
        // A value the table's constraints refuse is that row's loss; anything else (a full disk,
        // an I/O error) ends the salvage.
        const int primary = rc & 0xff;
        if (primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG)
            return Refused;
        return fail();
    }
    QString error() const { return m_error; }

private:
    Result fail() {
        m_error = QString::fromUtf8(sqlite3_errmsg(m_target.db()));
        return Failed;
    }
    sqlite3_stmt* statementFor(int valueCount) {
        if (sqlite3_stmt* known = m_statements.value(valueCount)) return known;
        QStringList names, marks;
        for (const auto& column : m_shared)
            if (column.first < valueCount) {
                names << quotedIdentifier(column.second);
                marks << QStringLiteral("?");
            }
        const QByteArray sql = names.isEmpty()
                                   ? QStringLiteral("INSERT OR REPLACE INTO %1\nDEFAULT VALUES")
                                         .arg(quotedIdentifier(m_table))
                                         .toUtf8()
                                   : QStringLiteral("INSERT OR REPLACE INTO %1(%2)\nVALUES(%3)")
                                         .arg(quotedIdentifier(m_table), names.join(QLatin1Char(',')),
                                              marks.join(QLatin1Char(',')))
                                         .toUtf8();
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_target.db(), sql.constData(), sql.size(), &statement, nullptr) !=
            SQLITE_OK) {
            m_error = QString::fromUtf8(sqlite3_errmsg(m_target.db()));
            sqlite3_finalize(statement);
            return nullptr;
        }
        m_statements.insert(valueCount, statement);
        return statement;
    }

    Target& m_target;
    QString m_table;
    QVector<QPair<int, QString>> m_shared;  // source column index and name
    QHash<int, sqlite3_stmt*> m_statements;
    QString m_error;
};

// Reading below SQLite: the tables SQLite could not read whole (all of them when it cannot read
// the schema), page by page. Rows go into the new store where their rowids lie in the table's
// unreadable ranges (every rowid for a table SQLite could not read at all).
struct PagePass {
    bool used = false;
    bool schemaFromPages = false;
    quint32 unreadablePages = 0;
    quint32 pagesMissing = 0;   // pages the header counts beyond the end of the file
    quint64 unplacedRows = 0;   // rows on orphan pages not given to a table (none or several fit)
    quint64 uncountedRows = 0;  // of those, rows no table's lost count holds: lost on their own
    bool page1Readable = true;
};

// Binds one column of a record read page by page.
void bindRecordValue(sqlite3_stmt* statement, int parameter, const RecordValue& value);

// Copies the rows SQLite can read of one table; false when writing failed (error set).
bool copyTable(DamageReader& reader, Target& target, const SourceTable& source, TableResult& result,
               QString& error, bool& interrupted);

// AUTOINCREMENT numbers never go back: the host may still hold local ids of rows that were lost.
// False with the error when a sequence could not be written.
bool keepSequences(Target& target, const QVector<QPair<QString, qint64>>& sequences, QString& error);

// The sequences of the damaged store as SQLite reads them; false when they cannot all be read.
bool readSequences(sqlite3* source, QVector<QPair<QString, qint64>>& sequences);

// The columns of a table of db, their affinity and its INTEGER PRIMARY KEY column.
void describeTable(sqlite3* db, SourceTable& table);

// The columns of a table from its CREATE TABLE text, compiled in a database of its own in memory
// (the text comes from a damaged file: only a plain CREATE TABLE of that name is compiled).
bool columnsFromDefinition(const QString& name, const QString& sql, SourceTable& table);

// Whether a record is a row of sqlite_master (type, name, table, root page, text).
bool looksLikeSchemaRow(const PageRow& row);

// The ranges in rowid order, those that touch or overlap made one.
QVector<Range> merged(QVector<Range> ranges);

// Every intersection of the ranges of a with those of b.
QVector<Range> intersect(const QVector<Range>& a, const QVector<PageGap>& b);

// The schema SQLite reads: every table with its root page, columns and rowid column.
QVector<SourceTable> tablesThroughSqlite(const StoreFile& store, const QStringList& names);

// The schema read from the pages of sqlite_master: from page 1 down, and where page 1 or a page
// below it is damaged, from the leaf pages of the schema that no readable page points to.
QVector<SourceTable> tablesFromPages(BtreeReader& pages, bool& complete, quint32& sequenceRoot);

}  // namespace Salvage
}  // namespace Kivdb
