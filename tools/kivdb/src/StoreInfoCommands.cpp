// stats: what the engine interface does not tell (row counts of every table, file sizes, pages,
// table versions), read through the tool's own read-only connection (StoreFile). Nothing here
// writes to the store: the connection is opened with SQLite::OPEN_READONLY.
#include <fcntl.h>
#include <unistd.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "Output.h"
#include "PageReader.h"
#include "ReadOnlyStore.h"
#include "StoreFile.h"
#include "connection/StoreFiles.h"

namespace Kivdb {

namespace {

// A missing file counts as 0 bytes, so a store without a -wal or a search index needs no special
// case; the callers cannot tell it from a file that exists but is empty.
qint64 fileSize(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// Divides by 1024 until the value is below 1024 or the last unit is reached: 1023 gives "1023 B",
// 1024 gives "1.0 KiB" and 1572864 takes two divisions to "1.5 MiB".
QString humanSize(qint64 bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The limit on unit keeps the index inside units, whose last entry is number 4; past that the
    // number just grows, so 5 * 1024 TiB prints as "5120.0 TiB".
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    // Plain bytes are printed from the integer, so they carry no decimal; only a divided value
    // gets one.
    return unit == 0 ? QStringLiteral("%1 B").arg(bytes)
                     : QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

// Counted on the table's own pages: COUNT(*) would go through the smallest index, which says
// nothing of whether the table's pages can be read.
qint64 countRows(const StoreFile& store, const QString& table) {
    // An empty table gives a valid 0 and a failed statement an invalid QVariant, so -1 is kept for
    // "could not be read". runStats and runInfo both test for a negative count.
    const QVariant count =
        store.scalar(QStringLiteral("SELECT count(rowid)\nFROM %1 NOT INDEXED").arg(quotedIdentifier(table)));
    return count.isValid() ? count.toLongLong() : -1;
}

// The store's pages as SQLite counts them.
struct PageFigures {
    qint64 size = 0;
    // Includes the pages on the free list. It is the count of the snapshot the connection reads,
    // so with commits still in the WAL, count * size can differ from the size of the store file:
    // 40 pages in the file and a log that grew the store to 50 give 50.
    qint64 count = 0;
    qint64 free = 0;
};

PageFigures pageFigures(const StoreFile& store) {
    PageFigures pages;
    pages.size = store.scalar(QStringLiteral("PRAGMA page_size")).toLongLong();
    pages.count = store.scalar(QStringLiteral("PRAGMA page_count")).toLongLong();
    pages.free = store.scalar(QStringLiteral("PRAGMA freelist_count")).toLongLong();
    return pages;
}

}  // namespace

// Gathers everything first, then prints it as JSON or as text. A table that cannot be read does
// not stop the others from being counted, but it makes the command end with ExitFailed; an
// unreadable TableVersion only changes the output, not the exit status.
int runStats(Context& context) {
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    const QString path = context.storePath();
    // Sizes first: the tool's own connection must not change what it reports.
    const qint64 fileBytes = fileSize(path);
    // For a reader of a WAL store SQLite creates a missing -wal and -shm, so measuring after
    // openForReading could report files that this very command brought into being.
    const qint64 walBytes = fileSize(path + QStringLiteral("-wal"));
    const qint64 shmBytes = fileSize(path + QStringLiteral("-shm"));
    int status = ExitOk;
    const std::unique_ptr<StoreFile> store = openForReading(context, status);
    // A null store means that the open failed; the status filled in by openForReading is then what
    // the command exits with.
    if (!store) return status;

    bool ok = true;
    const QStringList tables = store->tables(&ok);
    if (!ok) {
        printError(QStringLiteral("cannot read the schema of %1").arg(path));
        return ExitFailed;
    }
    // Runs parallel to tables: counts[i] belongs to tables[i], and both outputs below rely on
    // that. A failed count is therefore appended as -1 and not skipped.
    QVector<qint64> counts;
    QStringList unreadable;
    qint64 total = 0;
    for (const QString& table : tables) {
        counts.append(countRows(*store, table));
        // Only positive counts are added, since the -1 of a failed one would lower the sum: counts
        // of 10, -1 and 5 give a total of 15, not 14.
        if (counts.back() > 0) total += counts.back();
        if (counts.back() < 0) unreadable << table;
    }
    const PageFigures pages = pageFigures(*store);
    bool versionsOk = true;
    const QVector<TableVersionRow> versions = store->tableVersions(&versionsOk);

    if (context.json) {
        JsonObject rows;
        // An unreadable table keeps its key here with the value -1, and its name appears again in
        // unreadableTables, so a script can use either.
        for (int i = 0; i < tables.size(); ++i) rows.addRaw(tables[i], QByteArray::number(counts[i]));
        QVector<QByteArray> versionItems;
        for (const TableVersionRow& row : versions)
            versionItems.append(
                JsonObject().add("id", row.id).add("version", row.version).add("desc", row.desc).text());
        JsonObject o;
        o.add("path", path).add("encrypted", context.encrypted());
        o.add("fileBytes", fileBytes).add("walBytes", walBytes).add("shmBytes", shmBytes);
        o.add("pageSize", pages.size).add("pageCount", pages.count).add("freePages", pages.free);
        o.addRaw("rows", rows.text()).add("totalRows", total);
        QVector<QByteArray> unreadableItems;
        for (const QString& table : unreadable) unreadableItems.append(jsonString(table));
        o.addRaw("unreadableTables", jsonArray(unreadableItems));
        // Null and an empty array mean different things: null says that TableVersion could not be
        // read, [] that it was read and has no rows.
        if (versionsOk)
            o.addRaw("tableVersions", jsonArray(versionItems));
        else
            o.addNull("tableVersions");
        printLine(QString::fromUtf8(o.text()));
        // JSON output ends here without the printError of the text form; a script learns of damage
        // from unreadableTables and the exit status.
        return unreadable.isEmpty() ? ExitOk : ExitFailed;
    }
    const int width = outputWidth();
    printLine(
        QStringLiteral("store   %1 (%2)")
            .arg(path, context.encrypted() ? QStringLiteral("encrypted") : QStringLiteral("not encrypted")));
    printLine(QStringLiteral("file    %1, WAL %2, shared memory %3")
                  .arg(humanSize(fileBytes), humanSize(walBytes), humanSize(shmBytes)));
    printLine(
        QStringLiteral("pages   %1 of %2 bytes, %3 free").arg(pages.count).arg(pages.size).arg(pages.free));
    printLine();
    TextTable rowTable;
    rowTable.addColumn(QStringLiteral("table"));
    rowTable.addColumn(QStringLiteral("rows"), TextTable::Right);
    for (int i = 0; i < tables.size(); ++i)
        rowTable.addRow(
            {tables[i], counts[i] < 0 ? QStringLiteral("unreadable") : QString::number(counts[i])});
    // The label changes with the sum: as soon as one table is unreadable the total covers only the
    // rest, and the row says so.
    rowTable.addRow({unreadable.isEmpty() ? QStringLiteral("(all)") : QStringLiteral("(all readable)"),
                     QString::number(total)});
    rowTable.print(width);
    printLine();
    // Fixed before the versions are looked at, so both returns below give the same status whether
    // or not TableVersion could be read.
    const int result = unreadable.isEmpty() ? ExitOk : ExitFailed;
    // The plural follows the number of names: one gives "table A", two give "tables A, B".
    if (!unreadable.isEmpty())
        printError(
            QStringLiteral("cannot read table%1 %2 (damaged pages: kivdb check; kivdb salvage keeps what "
                           "can be read)")
                .arg(unreadable.size() == 1 ? "" : "s", unreadable.join(QStringLiteral(", "))));
    if (!versionsOk) {
        printLine(QStringLiteral("table versions: TableVersion cannot be read"));
        return result;
    }
    TextTable versionTable;
    versionTable.addColumn(QStringLiteral("id"), TextTable::Right);
    versionTable.addColumn(QStringLiteral("table"));
    versionTable.addColumn(QStringLiteral("version"), TextTable::Right);
    for (const TableVersionRow& row : versions)
        versionTable.addRow({QString::number(row.id), row.desc, QString::number(row.version)});
    versionTable.print(width);
    return result;
}

// info: the first screen a support engineer asks for. Sizes and the lock probe come first: the
// probe reads the kernel's lock table and never opens the store, so no lock of a host is dropped,
// and the tool's own connection must not change what is reported.
int runInfo(Context& context) {
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    const QString path = context.storePath();
    const bool held = KivEngine::StoreFiles::openInAnotherProcess(path);
    const qint64 fileBytes = fileSize(path);
    const qint64 walBytes = fileSize(KivEngine::StoreFiles::walPath(path));
    const QString indexPath = KivEngine::StoreFiles::searchIndexPath(path);
    // Only the size is taken here, and 0 is what the text output below prints as "none".
    const qint64 indexBytes = fileSize(indexPath);
    // The log is read before the tool opens its own connection, so what is reported is the state
    // the command found. The result is kept until the end, for lostChangesText and the JSON
    // figure.
    const WalState wal = readWal(KivEngine::StoreFiles::walPath(path));
    int status = ExitOk;
    std::unique_ptr<StoreFile> store = openForReading(context, status);
    if (!store) return status;

    const PageFigures pages = pageFigures(*store);
    const qint64 pageSize = pages.size, pageCount = pages.count, freePages = pages.free;
    // The two counts stay apart because the messages lie in two tables. Either may be -1: the text
    // output then says "unreadable", while the JSON carries the -1 itself.
    const qint64 sent = countRows(*store, QStringLiteral("ChatMsg"));
    const qint64 pending = countRows(*store, QStringLiteral("BizChatMsg"));
    bool versionsOk = true;
    const QVector<TableVersionRow> versions = store->tableVersions(&versionsOk);
    // Needs the open store, so it has to come before the close below.
    const QString indexCovers = searchIndexCoverage(context, *store);
    // The store's connection is not needed past this point: all that follows works on values
    // copied out of it, versions included, and the check further down gets only the context.
    // Closing here rather than at the end of the function tidies the history folder before the
    // reference store is made. No query may still be alive, and the helpers above return plain
    // values.
    store->close();
    store.reset();

    // This build's table versions, from a store the engine makes (the comparison follows the engine).
    QStringList versionNotes;
    // Declared before reference so that it is destroyed after it: the directory with the reference
    // store in it is deleted only once the connection to that store is gone, on an early exit too.
    QTemporaryDir referenceDir;
    QString error;
    std::unique_ptr<StoreFile> reference =
        referenceDir.isValid() ? createReference(context, referenceDir, error) : nullptr;
    if (reference && versionsOk) {
        // Walks the reference's rows, so a row that only the store has is not mentioned. With
        // version 3 in the reference and 2 in the store the note reads "<desc> 2 (this build: 3)".
        for (const TableVersionRow& want : reference->tableVersions()) {
            // Rows are matched by id; the description is only used for the text, and it is the
            // reference's, so a differing description in the store raises no note.
            auto have = std::find_if(versions.begin(), versions.end(),
                                     [&](const TableVersionRow& r) { return r.id == want.id; });
            if (have == versions.end())
                versionNotes
                    << QStringLiteral("%1 missing (this build: %2)").arg(want.desc).arg(want.version);
            else if (have->version != want.version)
                versionNotes << QStringLiteral("%1 %2 (this build: %3)")
                                    .arg(want.desc)
                                    .arg(have->version)
                                    .arg(want.version);
        }
    }
    // The comparison is done, so the reference's connection can go now; nothing below reads from
    // it.
    reference.reset();
    const QString versionText = !versionsOk ? QStringLiteral("TableVersion cannot be read")
                                : !reference && versionNotes.isEmpty() && error.size()
                                    ? QStringLiteral("not compared (%1)").arg(error)
                                : versionNotes.isEmpty() ? QStringLiteral("as this build makes them")
                                                         : versionNotes.join(QStringLiteral(", "));
    // What the sqlcipher shell needs: the key (never printed: the user types it), the format for
    // SQLCipher 4, and the page size when it is not the format's default.
    QString shell;
    if (context.encrypted()) {
        shell = QStringLiteral("PRAGMA key = '<passphrase>';");
        if (pageSize != 1024) shell += QStringLiteral(" PRAGMA cipher_page_size = %1;").arg(pageSize);
        shell += QStringLiteral(" and on SQLCipher 4 also PRAGMA cipher_compatibility = 3;");
    } else {
        shell = QStringLiteral("no key: the store is not encrypted (sqlite3 opens it too)");
    }
    QString checkSummary;
    int checkStatus = ExitOk;
    // Runs only when asked for, and after this command's own connection has been closed. Without
    // the argument checkStatus stays ExitOk and the summary is neither filled nor printed.
    if (context.args.has(QStringLiteral("check"))) checkStatus = checkStore(context, &checkSummary);
    const QString lostChanges = lostChangesText(wal);

    if (context.json) {
        JsonObject o;
        o.add("path", path)
            .add("encrypted", context.encrypted())
            .add("heldByAnotherProcess", held)
            .add("sqlcipherShell", shell)
            .add("fileBytes", fileBytes)
            .add("walBytes", walBytes)
            .add("searchIndexBytes", indexBytes)
            .add("searchIndexCovers", indexCovers)
            .add("pageSize", pageSize)
            .add("pageCount", pageCount)
            .add("freePages", freePages)
            .add("messages", sent)
            .add("pendingMessages", pending)
            .add("tableVersions", versionText)
            .add("logChangesLost", static_cast<quint64>(wal.lostChanges));
        // Both fields are left out when no check was asked for, so their absence means "not
        // checked" and not "nothing found".
        if (context.args.has(QStringLiteral("check")))
            o.add("check", checkSummary).add("checkExit", checkStatus);
        printLine(QString::fromUtf8(o.text()));
    } else {
        printLine(QStringLiteral("store           %1 (%2)")
                      .arg(path, context.encrypted() ? QStringLiteral("encrypted")
                                                     : QStringLiteral("not encrypted")));
        printLine(
            QStringLiteral("held now        %1")
                .arg(held ? QStringLiteral("yes, by another process (the host application, or another kivdb)")
                          : QStringLiteral("no other process has it open")));
        printLine(QStringLiteral("sqlcipher shell %1").arg(shell));
        printLine(QStringLiteral("files           store %1, log %2, search index %3")
                      .arg(humanSize(fileBytes), humanSize(walBytes),
                           indexBytes ? humanSize(indexBytes)
                                      : QStringLiteral("none (built at the host's next start)")));
        printLine(QStringLiteral("search index    covers %1").arg(indexCovers));
        printLine(QStringLiteral("pages           %1 of %2 bytes, %3 free (kivdb vacuum gives them back)")
                      .arg(pageCount)
                      .arg(pageSize)
                      .arg(freePages));
        printLine(QStringLiteral("messages        %1 sent, %2 pending or failed")
                      .arg(sent < 0 ? QStringLiteral("unreadable") : QString::number(sent))
                      .arg(pending < 0 ? QStringLiteral("unreadable") : QString::number(pending)));
        printLine(QStringLiteral("table versions  %1").arg(versionText));
        // The text form drops this line when there is nothing to say; the JSON form has
        // logChangesLost in either case.
        if (!lostChanges.isEmpty()) printLine(QStringLiteral("log             %1").arg(lostChanges));
        if (context.args.has(QStringLiteral("check")))
            printLine(QStringLiteral("check           %1").arg(checkSummary));
    }
    // Once the store is open, only the check can make info fail: unreadable counts or versions are
    // shown in the output but leave the exit status at ExitOk.
    return checkStatus;
}

}  // namespace Kivdb
