// salvage: a new store for the same user holding every row that can still be read from a damaged
// one. The new store is made by the engine itself (init in a working folder, with the target
// passphrase), so its tables, indexes and table versions are this build's, never a copy kept here;
// the rows are then read around damaged pages (DamageReader, as export reads them) and inserted
// as the engine inserts them (INSERT OR REPLACE, in rowid order, into tables whose indexes are
// whole again: two rows that a lost unique index let in end as the engine would leave them, the
// later one kept). The damaged store is only read, through StoreFile. The new file is renamed into
// DIR/history/ when it is complete; an interrupted or failed salvage leaves nothing there.
#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>

#include "Commands.h"
#include "DamageReader.h"
#include "Interrupt.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "Output.h"
#include "ReadOnlyStore.h"
#include "StoreFile.h"
#include "StoreFiles.h"

namespace Kivdb {

namespace {

// The engine writes these itself when it makes the new store: this build's versions, not the
// damaged store's.
const QStringList kWrittenByTheEngine = {QStringLiteral("TableVersion")};
// Tables the engine fills with a first row on creation; the salvaged rows take their place.
const QStringList kReplacedWhole = {QStringLiteral("SnapTime")};

constexpr quint64 kRowsPerCommit = 20000;

struct TableResult {
    TableRead read;
    qint64 kept = 0;  // rows in the new table
};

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

// Copies the rows of one table; false when writing failed (error set).
bool copyTable(DamageReader& reader, sqlite3* target, const QString& table, TableResult& result,
               QString& error) {
    const QStringList sourceColumns = reader.columnsOf(table);
    const QStringList targetColumns = DamageReader(target).columnsOf(table);
    QStringList columns;
    for (const QString& column : sourceColumns)
        if (targetColumns.contains(column, Qt::CaseInsensitive)) columns << column;
    if (kReplacedWhole.contains(table))
        run(target, QStringLiteral("DELETE FROM %1").arg(quotedIdentifier(table)));

    QStringList names, marks;
    for (const QString& column : columns) {
        names << quotedIdentifier(column);
        marks << QStringLiteral("?");
    }
    const QByteArray sql =
        QStringLiteral("INSERT OR REPLACE INTO %1(%2)\nVALUES(%3)")
            .arg(quotedIdentifier(table), names.join(QLatin1Char(',')), marks.join(QLatin1Char(',')))
            .toUtf8();
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(target, sql.constData(), sql.size(), &insert, nullptr) != SQLITE_OK) {
        error = QString::fromUtf8(sqlite3_errmsg(target));
        return false;
    }
    quint64 sinceCommit = 0;
    result.read = reader.read(table, columns, [&](sqlite3_stmt* row) {
        for (int i = 0; i < columns.size(); ++i)
            sqlite3_bind_value(insert, i + 1, sqlite3_column_value(row, i + 1));
        const int rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (rc != SQLITE_DONE) {
            error = QString::fromUtf8(sqlite3_errmsg(target));
            return false;
        }
        if (++sinceCommit == kRowsPerCommit) {
            sinceCommit = 0;
            if (!run(target, QStringLiteral("COMMIT")) || !run(target, QStringLiteral("BEGIN"))) {
                error = QString::fromUtf8(sqlite3_errmsg(target));
                return false;
            }
        }
        return true;
    });
    sqlite3_finalize(insert);
    result.kept = count(target, table);
    return !result.read.stopped;
}

// AUTOINCREMENT numbers never go back: the host may still hold local ids of rows that were lost.
void keepSequences(sqlite3* source, sqlite3* target) {
    DamageReader reader(source);
    sqlite3_stmt* update = nullptr;
    const char sql[] =
        "INSERT OR REPLACE INTO sqlite_sequence(rowid, name, seq)\n"
        "SELECT (SELECT rowid FROM sqlite_sequence WHERE name=?1), ?1,\n"
        "       max(?2, coalesce((SELECT seq FROM sqlite_sequence WHERE name=?1), 0))";
    if (sqlite3_prepare_v2(target, sql, -1, &update, nullptr) != SQLITE_OK) return;
    reader.read(QStringLiteral("sqlite_sequence"), {QStringLiteral("name"), QStringLiteral("seq")},
                [&](sqlite3_stmt* row) {
                    sqlite3_bind_value(update, 1, sqlite3_column_value(row, 1));
                    sqlite3_bind_value(update, 2, sqlite3_column_value(row, 2));
                    sqlite3_step(update);
                    sqlite3_reset(update);
                    return true;
                });
    sqlite3_finalize(update);
}

}  // namespace

int runSalvage(Context& context) {
    const QString outDir = context.args.value(QStringLiteral("out"));
    if (outDir.isEmpty()) {
        printError(QStringLiteral(
            "salvage needs --out DIR, the data directory of the new store (kivdb salvage --help)"));
        return ExitUsage;
    }
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    QString targetPassphrase = context.passphrase;
    if (context.args.has(QStringLiteral("new-passphrase-file")) &&
        !readPassphraseFile(context.args.value(QStringLiteral("new-passphrase-file")), targetPassphrase))
        return ExitUsage;
    Context target = context;
    target.dataDir = QDir(outDir).absolutePath();
    target.passphrase = targetPassphrase;
    const QString targetPath = target.storePath();
    if (QFileInfo(targetPath).absoluteFilePath() == QFileInfo(context.storePath()).absoluteFilePath() ||
        QFileInfo::exists(targetPath)) {
        printError(
            QStringLiteral("%1 exists already: salvage writes a new store and never replaces one (choose "
                           "another --out)")
                .arg(targetPath));
        return ExitFailed;
    }

    int status = ExitOk;
    std::unique_ptr<StoreFile> source = openForReading(context, status);
    if (!source) return status;
    bool ok = true;
    const QStringList tables = source->tables(&ok);
    if (!ok) {
        printError(
            QStringLiteral("cannot read the schema of %1 (its first page is damaged): nothing to salvage")
                .arg(source->path()));
        return ExitFailed;
    }
    catchInterruption();

    // The working folder lives in DIR, so the finished file is renamed, not copied, into place.
    // Folders of the user's messages: 0700 whatever the umask (QTemporaryDir makes the work folder so).
    if (!KivEngine::StoreFiles::createPrivateDirectory(
            KivEngine::StoreFiles::historyDirectory(target.dataDir))) {
        printError(QStringLiteral("cannot create %1/history").arg(target.dataDir));
        return ExitFailed;
    }
    QTemporaryDir work(target.dataDir + QStringLiteral("/.kivdb-salvage-XXXXXX"));
    Context made = target;
    made.dataDir = work.path();
    if (!work.isValid() || !createStoreWithEngine(context, work.path(), targetPassphrase)) {
        printError(
            QStringLiteral("the engine could not create the new store in %1; it logged:").arg(work.path()));
        reportEngineLog();
        return ExitFailed;
    }
    clearEngineLog();

    QVector<TableResult> results;
    QStringList skipped;
    QString error;
    bool interrupted = false;
    {
        std::shared_ptr<SQLite::Database> db;
        try {
            db = KivEngine::StoreFiles::openFile(made.storePath(), KivEngine::StoreRole::Maintenance, 5000);
            KivEngine::StoreFiles::configure(*db, KivEngine::StoreRole::Maintenance,
                                             KivEngine::KeyStatement::passphrase(targetPassphrase));
            // A file nobody else sees until it is complete: no need to sync every commit, nor to
            // go through the WAL (it goes back to WAL mode, as the engine made it, at the end).
            db->exec("PRAGMA synchronous = OFF;");
            db->exec("PRAGMA journal_mode = OFF;");
            // Rows come in local id order, index entries in any: a cache that holds the indexes'
            // working set saves reading and decrypting their pages again. Bounded, so memory
            // stays flat whatever the size of the store.
            db->exec("PRAGMA cache_size = -32768;");
        } catch (const std::exception& e) {
            printError(QStringLiteral("cannot open the new store: %1").arg(QString::fromUtf8(e.what())));
            return ExitFailed;
        }
        sqlite3* out = db->handle();
        sqlite3* in = source->connection()->handle();
        const QStringList targetTables = [&] {
            QStringList names;
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(out, "SELECT name FROM sqlite_master WHERE type='table'", -1, &statement,
                               nullptr);
            while (sqlite3_step(statement) == SQLITE_ROW)
                names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            sqlite3_finalize(statement);
            return names;
        }();
        DamageReader reader(in);
        sqlite3_exec(in, "BEGIN", nullptr, nullptr, nullptr);
        run(out, QStringLiteral("BEGIN"));
        for (const QString& table : tables) {
            if (kWrittenByTheEngine.contains(table)) continue;
            if (!targetTables.contains(table)) {
                skipped << table;
                continue;
            }
            TableResult result;
            if (!copyTable(reader, out, table, result, error)) {
                printError(QStringLiteral("writing the new store failed at table %1: %2").arg(table, error));
                return ExitFailed;
            }
            results.append(result);
            if (result.read.interrupted || interruptionRequested()) {
                interrupted = true;
                break;
            }
        }
        if (!interrupted) keepSequences(in, out);
        sqlite3_exec(in, "COMMIT", nullptr, nullptr, nullptr);
        if (interrupted) {
            run(out, QStringLiteral("ROLLBACK"));
        } else if (!run(out, QStringLiteral("COMMIT")) ||
                   !run(out, QStringLiteral("PRAGMA synchronous = FULL")) ||
                   !run(out, QStringLiteral("PRAGMA journal_mode = WAL"))) {
            printError(QStringLiteral("writing the new store failed: %1")
                           .arg(QString::fromUtf8(sqlite3_errmsg(out))));
            return ExitFailed;
        }
    }  // the new store's connection closes here: its WAL is checkpointed into the file and removed
    source->close();
    if (interrupted) {
        printError(QStringLiteral("salvage interrupted; nothing written to %1").arg(target.dataDir));
        return kExitInterrupted;  // the working folder goes with `work`
    }
    if (std::rename(QFile::encodeName(made.storePath()).constData(),
                    QFile::encodeName(targetPath).constData()) != 0) {
        printError(QStringLiteral("cannot move the new store to %1").arg(targetPath));
        return ExitFailed;
    }

    quint64 read = 0;
    qint64 lost = 0;
    bool lostUnknown = false;
    for (const TableResult& r : results) {
        read += r.read.rowsRead;
        if (r.read.lost() < 0 || (!r.read.firstError.isEmpty() && r.read.unreadable.isEmpty()))
            lostUnknown = true;
        else
            lost += r.read.lost();
    }
    const bool complete = lost == 0 && !lostUnknown;
    if (context.json) {
        QVector<QByteArray> items;
        for (const TableResult& r : results) {
            JsonObject o;
            o.add("table", r.read.table)
                .add("rowsRead", r.read.rowsRead)
                .add("rowsLost", r.read.lost())
                .add("rowsKept", r.kept);
            QVector<QByteArray> ranges;
            for (const UnreadableRange& range : r.read.unreadable)
                ranges.append(JsonObject()
                                  .add("first", range.first)
                                  .add("last", range.last)
                                  .add("lost", range.lost)
                                  .text());
            o.addRaw("unreadable", jsonArray(ranges));
            items.append(o.text());
        }
        QVector<QByteArray> skippedItems;
        for (const QString& table : skipped) skippedItems.append(jsonString(table));
        printLine(QString::fromUtf8(JsonObject()
                                        .add("from", context.storePath())
                                        .add("to", targetPath)
                                        .add("rowsRead", read)
                                        .add("rowsLost", lostUnknown ? qint64(-1) : lost)
                                        .add("complete", complete)
                                        .addRaw("tables", jsonArray(items))
                                        .addRaw("skippedTables", jsonArray(skippedItems))
                                        .text()));
    } else {
        printLine(QStringLiteral("salvaged %1 into %2").arg(context.storePath(), targetPath));
        TextTable table;
        table.addColumn(QStringLiteral("table"));
        table.addColumn(QStringLiteral("rows read"), TextTable::Right);
        table.addColumn(QStringLiteral("rows lost"), TextTable::Right);
        table.addColumn(QStringLiteral("rows kept"), TextTable::Right);
        table.addColumn(QStringLiteral("unreadable"));
        for (const TableResult& r : results)
            table.addRow({r.read.table, QString::number(r.read.rowsRead),
                          r.read.lost() < 0 ? QStringLiteral("unknown") : QString::number(r.read.lost()),
                          QString::number(r.kept),
                          r.read.unreadable.isEmpty() ? QString() : r.read.rangesText()});
        table.print(outputWidth());
        for (const QString& name : skipped)
            printLine(QStringLiteral("not copied: table %1 is not one this build creates").arg(name));
        printLine(
            complete
                ? QStringLiteral("nothing was lost")
                : QStringLiteral("%1 rows read, %2 lost; rows kept below rows read are duplicates resolved "
                                 "as the engine resolves them")
                      .arg(read)
                      .arg(lostUnknown ? QStringLiteral("an unknown number") : QString::number(lost)));
    }
    return complete ? ExitOk : ExitFailed;
}

}  // namespace Kivdb
