// stats: what the engine interface does not tell (row counts of every table, file sizes, pages,
// table versions), read through the tool's own read-only connection (StoreFile). Nothing here
// writes to the store: the connection is opened with SQLite::OPEN_READONLY.
#include <fcntl.h>
#include <unistd.h>

#include <QFileInfo>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "Output.h"
#include "ReadOnlyStore.h"
#include "StoreFile.h"

namespace Kivdb {

namespace {

qint64 fileSize(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

QString humanSize(qint64 bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return unit == 0 ? QStringLiteral("%1 B").arg(bytes)
                     : QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

// Counted on the table's own pages: COUNT(*) would go through the smallest index, which says
// nothing of whether the table's pages can be read.
qint64 countRows(const StoreFile& store, const QString& table) {
    const QVariant count = store.scalar(
        QStringLiteral("SELECT count(rowid)\nFROM %1 NOT INDEXED").arg(StoreFile::quoted(table)));
    return count.isValid() ? count.toLongLong() : -1;
}

}  // namespace

int runStats(Context& context) {
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    const QString path = context.storePath();
    // Sizes first: the tool's own connection must not change what it reports.
    const qint64 fileBytes = fileSize(path);
    const qint64 walBytes = fileSize(path + QStringLiteral("-wal"));
    const qint64 shmBytes = fileSize(path + QStringLiteral("-shm"));
    int status = ExitOk;
    const std::unique_ptr<StoreFile> store = openForReading(context, status);
    if (!store) return status;

    bool ok = true;
    const QStringList tables = store->tables(&ok);
    if (!ok) {
        printError(QStringLiteral("cannot read the schema of %1").arg(path));
        return ExitFailed;
    }
    QVector<qint64> counts;
    QStringList unreadable;
    qint64 total = 0;
    for (const QString& table : tables) {
        counts.append(countRows(*store, table));
        if (counts.back() > 0) total += counts.back();
        if (counts.back() < 0) unreadable << table;
    }
    const qint64 pageSize = store->scalar(QStringLiteral("PRAGMA page_size")).toLongLong();
    const qint64 pageCount = store->scalar(QStringLiteral("PRAGMA page_count")).toLongLong();
    const qint64 freePages = store->scalar(QStringLiteral("PRAGMA freelist_count")).toLongLong();
    bool versionsOk = true;
    const QVector<TableVersionRow> versions = store->tableVersions(&versionsOk);

    if (context.json) {
        JsonObject rows;
        for (int i = 0; i < tables.size(); ++i) rows.addRaw(tables[i], QByteArray::number(counts[i]));
        QVector<QByteArray> versionItems;
        for (const TableVersionRow& row : versions)
            versionItems.append(
                JsonObject().add("id", row.id).add("version", row.version).add("desc", row.desc).text());
        JsonObject o;
        o.add("path", path)
            .add("encrypted", context.encrypted())
            .add("fileBytes", fileBytes)
            .add("walBytes", walBytes)
            .add("shmBytes", shmBytes)
            .add("pageSize", pageSize)
            .add("pageCount", pageCount)
            .add("freePages", freePages)
            .addRaw("rows", rows.text())
            .add("totalRows", total);
        QVector<QByteArray> unreadableItems;
        for (const QString& table : unreadable) unreadableItems.append(jsonString(table));
        o.addRaw("unreadableTables", jsonArray(unreadableItems));
        if (versionsOk)
            o.addRaw("tableVersions", jsonArray(versionItems));
        else
            o.addNull("tableVersions");
        printLine(QString::fromUtf8(o.text()));
        return unreadable.isEmpty() ? ExitOk : ExitFailed;
    }
    const int width = outputWidth();
    printLine(
        QStringLiteral("store   %1 (%2)")
            .arg(path, context.encrypted() ? QStringLiteral("encrypted") : QStringLiteral("not encrypted")));
    printLine(QStringLiteral("file    %1, WAL %2, shared memory %3")
                  .arg(humanSize(fileBytes), humanSize(walBytes), humanSize(shmBytes)));
    printLine(QStringLiteral("pages   %1 of %2 bytes, %3 free").arg(pageCount).arg(pageSize).arg(freePages));
    printLine();
    TextTable rowTable;
    rowTable.addColumn(QStringLiteral("table"));
    rowTable.addColumn(QStringLiteral("rows"), TextTable::Right);
    for (int i = 0; i < tables.size(); ++i)
        rowTable.addRow(
            {tables[i], counts[i] < 0 ? QStringLiteral("unreadable") : QString::number(counts[i])});
    rowTable.addRow({unreadable.isEmpty() ? QStringLiteral("(all)") : QStringLiteral("(all readable)"),
                     QString::number(total)});
    rowTable.print(width);
    printLine();
    const int result = unreadable.isEmpty() ? ExitOk : ExitFailed;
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

}  // namespace Kivdb
