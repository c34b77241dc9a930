/*
 * Delivers the readable rows of one table and lists the rowid ranges it had to pass over. read()
 * alternates between two prepared statements: the scan hands rows to the callback until a step
 * fails, then a LIMIT 1 probe, run through seek(), finds where the scan can resume. After each
 * failure restartTransaction() must run before the connection is read again, and the error text
 * must be fetched before that. The caller's connection is therefore left inside a different
 * transaction whenever damage was met. TableRead collects the outcome and turns its ranges into a
 * total and a message.
 */
#include "DamageReader.h"

#include <sqlite3.h>

#include <limits>

#include "Interrupt.h"
#include "StoreFile.h"

namespace Kivdb {

namespace {

constexpr qint64 kMaxRowid = std::numeric_limits<qint64>::max();
constexpr qint64 kMinRowid = std::numeric_limits<qint64>::min();

// Owns one prepared statement.
struct Statement {
    // Stays null when the SQL could not be prepared, for example because the schema page is
    // unreadable; users of the struct test it before stepping.
    sqlite3_stmt* handle = nullptr;
    Statement(sqlite3* db, const QString& sql) {
        const QByteArray text = sql.toUtf8();
        if (sqlite3_prepare_v2(db, text.constData(), text.size(), &handle, nullptr) != SQLITE_OK) {
            sqlite3_finalize(handle);
            handle = nullptr;
        }
    }
    // Finalizing a null handle does nothing, so a failed prepare needs no special case here.
    ~Statement() { sqlite3_finalize(handle); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
};

// Describes the connection's most recent error, so it has to be called before
// restartTransaction(), whose own statements would replace that error.
QString errorText(sqlite3* db) {
    return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(sqlite3_errmsg(db)),
                                         QString::number(sqlite3_extended_errcode(db)));
}

}  // namespace

qint64 TableRead::lost() const {
    qint64 sum = 0;
    for (const UnreadableRange& range : unreadable) {
        // One range of unknown size makes the whole total unknown, since a partial sum would look
        // like an exact count.
        if (range.lost < 0) return -1;
        sum += range.lost;
    }
    return sum;
}

QString TableRead::rangesText() const {
    QStringList parts;
    for (const UnreadableRange& range : unreadable) {
        // The largest rowid as the end means "to the end of the table" and is left open; a range
        // of one rowid, such as 7 to 7, prints as "7 (1 rows)".
        const QString span = range.last == kMaxRowid ? QStringLiteral("%1-").arg(range.first)
                             : range.first == range.last
                                 ? QString::number(range.first)
                                 : QStringLiteral("%1-%2").arg(range.first).arg(range.last);
        parts << QStringLiteral("%1 (%2)").arg(
            span, range.lost < 0 ? QStringLiteral("unknown") : QStringLiteral("%1 rows").arg(range.lost));
    }
    return QStringLiteral("rowids ") + parts.join(QStringLiteral(", "));
}

QStringList DamageReader::columnsOf(const QString& table) const {
    QStringList names;
    Statement info(m_db, QStringLiteral("PRAGMA table_info(%1)").arg(quotedIdentifier(table)));
    if (!info.handle) return names;
    while (sqlite3_step(info.handle) == SQLITE_ROW)
        names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info.handle, 1)));
    return names;
}

// ROLLBACK discards uncommitted changes on the connection, so the reader must not share it with a
// pending write.
void DamageReader::restartTransaction() {
    // A failed read leaves SQLCipher's pager in its error state for as long as the transaction
    // lasts; ending it clears that, and the next statement starts a new snapshot.
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr);
}

// Finds the first row at or after from. rowid is set only for Row; NoRow still means the path
// through the table was readable, and Failed has already restarted the transaction.
DamageReader::Seek DamageReader::seek(sqlite3_stmt* probe, qint64 from, qint64& rowid) {
    sqlite3_reset(probe);
    sqlite3_bind_int64(probe, 1, from);
    const int rc = sqlite3_step(probe);
    Seek result = Seek::Failed;
    if (rc == SQLITE_ROW) {
        rowid = sqlite3_column_int64(probe, 0);
        result = Seek::Row;
    } else if (rc == SQLITE_DONE) {
        result = Seek::NoRow;
    }
    // Reset comes before the restart, so that the probe no longer holds its read open when
    // ROLLBACK runs.
    sqlite3_reset(probe);
    if (result == Seek::Failed) restartTransaction();
    return result;
}

// The largest rowid an AUTOINCREMENT table has ever given out, else -1.
qint64 DamageReader::highestRowidEver(const QString& table) {
    // SQLite creates sqlite_sequence only once a database has an AUTOINCREMENT table; without it
    // the prepare fails and the answer is -1.
    Statement sequence(m_db, QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name=?1"));
    if (!sequence.handle) {
        restartTransaction();
        return -1;
    }
    const QByteArray name = table.toUtf8();
    sqlite3_bind_text(sequence.handle, 1, name.constData(), name.size(), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(sequence.handle);
    const qint64 seq = rc == SQLITE_ROW ? sqlite3_column_int64(sequence.handle, 0) : -1;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) restartTransaction();
    return seq;
}

TableRead DamageReader::read(const QString& table, const QStringList& columns,
                             const std::function<bool(sqlite3_stmt*)>& onRow) {
    TableRead result;
    result.table = table;
    QStringList selected{QStringLiteral("rowid")};
    for (const QString& column : columns) selected << quotedIdentifier(column);
    const QString name = quotedIdentifier(table);
    Statement scan(m_db, QStringLiteral("SELECT %1\nFROM %2\nWHERE rowid>=?1\nORDER BY rowid")
                             .arg(selected.join(QLatin1Char(',')), name));
    Statement probe(
        m_db, QStringLiteral("SELECT rowid\nFROM %1\nWHERE rowid>=?1\nORDER BY rowid\nLIMIT 1").arg(name));
    if (!scan.handle || !probe.handle) {
        result.firstError = errorText(m_db);
        restartTransaction();
        // Without both statements nothing can be read, so the whole rowid space is reported with
        // an unknown loss.
        result.unreadable.append({kMinRowid, kMaxRowid, -1});
        return result;
    }

    // Rowids may be negative, so the first scan starts at the smallest possible one.
    qint64 from = kMinRowid;
    bool haveLast = false;
    qint64 last = 0;  // the last rowid read or passed over
    for (;;) {
        sqlite3_reset(scan.handle);
        sqlite3_bind_int64(scan.handle, 1, from);
        int rc;
        while ((rc = sqlite3_step(scan.handle)) == SQLITE_ROW) {
            last = sqlite3_column_int64(scan.handle, 0);
            haveLast = true;
            // The row is counted before the callback runs, so a row that makes it return false is
            // included.
            ++result.rowsRead;
            if (!onRow(scan.handle)) {
                result.stopped = true;
                return result;
            }
            if ((result.rowsRead & 1023) == 0 && interruptionRequested()) {
                result.interrupted = true;
                return result;
            }
        }
        if (rc == SQLITE_DONE) break;
        if (result.firstError.isEmpty()) result.firstError = errorText(m_db);
        sqlite3_reset(scan.handle);
        restartTransaction();
        if (interruptionRequested()) {
            result.interrupted = true;
            return result;
        }
        // Nothing can follow the largest rowid, and last + 1 below would overflow.
        if (haveLast && last == kMaxRowid) break;

        // Where the damage starts: the rowid after the last one read (1 when none was: the engine's
        // tables number their rows from 1).
        const qint64 start = haveLast ? last + 1 : 1;
        qint64 found = 0;
        Seek at = seek(probe.handle, start, found);
        if (at == Seek::NoRow) break;
        if (at == Seek::Row) {
            // The seek reaches a row, but the scan could not: the rows from where the scan stopped
            // up to that one (its cell, its overflow page, or cells before it) are lost.
            result.unreadable.append({start, found, found - start + 1});
            // The row found counts as passed over although it was never delivered. With 119 read
            // last and 125 found, 120-125 is reported as 6 rows and the scan resumes at 126, so
            // each round makes progress.
            last = found;
            haveLast = true;
            if (found == kMaxRowid) break;
            from = found + 1;
            continue;
        }
        // Gallop past the damaged pages, then bisect back to the first rowid beyond them.
        qint64 failed = start, step = 1, good = 0;
        bool reached = false;
        while (!reached) {
            // Compares against the remaining room instead of adding first, so the jump ends at the
            // largest rowid and cannot overflow.
            const qint64 next = failed > kMaxRowid - step ? kMaxRowid : failed + step;
            at = seek(probe.handle, next, found);
            if (at != Seek::Failed) {
                good = next;
                reached = true;
            } else if (next == kMaxRowid) {
                break;
            } else {
                failed = next;
                step = step > kMaxRowid / 2 ? kMaxRowid : step * 2;
            }
            if (interruptionRequested()) {
                result.interrupted = true;
                return result;
            }
        }
        if (!reached) {
            const qint64 highest = highestRowidEver(table);
            // The damage runs to the end, so only the highest rowid ever given out can bound the
            // loss: start 900 and highest 1000 give 101. A highest below start, including -1,
            // leaves it unknown.
            result.unreadable.append({start, kMaxRowid, highest >= start ? highest - start + 1 : -1});
            break;
        }
        // A seek at failed fails and one at good succeeds throughout. From 135 and 151 the middles
        // 143, 139, 141 and 142 leave good at 142, so 120-141 is reported as 22 rows.
        while (good - failed > 1) {
            const qint64 middle = failed + (good - failed) / 2;
            if (seek(probe.handle, middle, found) == Seek::Failed)
                failed = middle;
            else
                good = middle;
        }
        result.unreadable.append({start, good - 1, good - start});
        last = good - 1;
        haveLast = true;
        from = good;
    }
    return result;
}

}  // namespace Kivdb
