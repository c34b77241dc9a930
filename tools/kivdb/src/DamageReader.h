// DamageReader: reads every row of a table that can still be read, around damaged pages.
//
// Shared by export and salvage. A table is read in rowid order by a plain scan; when a step fails
// (a page that fails its authentication or is malformed), the scan ends there, the read transaction
// is started again (SQLCipher leaves the pager in an error state until it ends), and the next
// readable rowid is found by seeking: a seek whose path meets the damaged page fails, one beyond it
// succeeds, so a galloping search followed by bisection finds the first rowid past the damage in
// about 2*log2(gap) seeks. The scan resumes there. What lies between is reported as an unreadable
// rowid range with the number of rowids it could have held (the "lost" rows: the gap between the
// rowids read on either side; exact where rowids are dense, as the engine's AUTOINCREMENT tables
// are).
//
// Works on the raw handle of one connection, on the calling thread; owns nothing but its statements
// (finalised before read() returns).
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>

struct sqlite3;
struct sqlite3_stmt;

namespace Kivdb {

struct UnreadableRange {
    qint64 first = 0;
    qint64 last = 0;  // inclusive; the largest rowid when the damage reaches the end of the table
    qint64 lost = 0;  // rowids inside the range that may have held rows; -1 when unknown
};

struct TableRead {
    QString table;
    quint64 rowsRead = 0;
    QVector<UnreadableRange> unreadable;
    QString firstError;  // SQLite's text of the first failure, empty when none
    bool interrupted = false;
    bool stopped = false;  // the row callback asked to stop (a write failed)

    bool complete() const { return unreadable.isEmpty() && firstError.isEmpty() && !interrupted && !stopped; }
    // Rows lost in all; -1 when some range's size is unknown.
    qint64 lost() const;
    // "rowids 120-141 (22 rows), 900- (unknown)" for messages.
    QString rangesText() const;
};

class DamageReader {
public:
    explicit DamageReader(sqlite3* db) : m_db(db) {}

    // The columns of a table in declaration order; empty when its definition cannot be read.
    QStringList columnsOf(const QString& table) const;

    // Reads the rows of table with the given columns. For each row onRow gets the statement whose
    // column 0 is the rowid and columns 1.. are `columns`; it returns false to stop. Checks
    // interruptionRequested() between rows.
    TableRead read(const QString& table, const QStringList& columns,
                   const std::function<bool(sqlite3_stmt*)>& onRow);

private:
    enum class Seek { Failed, NoRow, Row };
    Seek seek(sqlite3_stmt* probe, qint64 from, qint64& rowid);
    void restartTransaction();
    qint64 highestRowidEver(const QString& table);

    sqlite3* m_db;
};

}  // namespace Kivdb
