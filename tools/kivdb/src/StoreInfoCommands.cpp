// stats and export: what the engine interface does not tell (row counts of every table, file
// sizes, raw rows), read through the tool's own read-only connection (StoreFile). Nothing here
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

std::unique_ptr<StoreFile> openStore(const Context& context, int& status) {
    QString error;
    std::unique_ptr<StoreFile> store = StoreFile::open(context.storePath(), context.passphrase, error);
    status = ExitOk;
    if (!store) {
        printError(error);
        status = ExitCannotOpen;
    }
    return store;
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
    const std::unique_ptr<StoreFile> store = openStore(context, status);
    if (!store) return status;

    bool ok = true;
    const QStringList tables = store->tables(&ok);
    if (!ok) {
        printError(QStringLiteral("cannot read the schema of %1").arg(path));
        return ExitFailed;
    }
    QVector<qint64> counts;
    qint64 total = 0;
    for (const QString& table : tables) {
        counts.append(store->rowCount(table));
        if (counts.back() > 0) total += counts.back();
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
        if (versionsOk)
            o.addRaw("tableVersions", jsonArray(versionItems));
        else
            o.addNull("tableVersions");
        printLine(QString::fromUtf8(o.text()));
        return ExitOk;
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
    rowTable.addRow({QStringLiteral("(all)"), QString::number(total)});
    rowTable.print(width);
    printLine();
    if (!versionsOk) {
        printLine(QStringLiteral("table versions: TableVersion cannot be read"));
        return ExitOk;
    }
    TextTable versionTable;
    versionTable.addColumn(QStringLiteral("id"), TextTable::Right);
    versionTable.addColumn(QStringLiteral("table"));
    versionTable.addColumn(QStringLiteral("version"), TextTable::Right);
    for (const TableVersionRow& row : versions)
        versionTable.addRow({QString::number(row.id), row.desc, QString::number(row.version)});
    versionTable.print(width);
    return ExitOk;
}

namespace {

QByteArray jsonValue(const QVariant& value) {
    switch (static_cast<QMetaType::Type>(value.type())) {
        case QMetaType::LongLong:
            return QByteArray::number(value.toLongLong());
        case QMetaType::Double: {
            const double d = value.toDouble();
            return std::isfinite(d) ? QByteArray::number(d, 'g', 17) : QByteArray("null");
        }
        case QMetaType::QString:
            return jsonString(value.toString());
        case QMetaType::QByteArray:
            return QByteArray("{\"base64\":\"") + value.toByteArray().toBase64() + QByteArray("\"}");
        default:
            return value.isValid() ? jsonString(value.toString()) : QByteArray("null");
    }
}

// The columns of a table in the order SELECT * returns them.
QStringList columnsOf(const StoreFile& store, const QString& table) {
    QStringList names;
    KivSQLite::KivSqlQuery query(store.connection());
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(StoreFile::quoted(table)))) return names;
    for (bool row = query.hasRow(); row; row = query.getNextRow())
        names.append(query.value(QStringLiteral("name")).toString());
    return names;
}

// Standard output, or a new file that only its owner can read: the export is the store in clear.
FILE* openOutput(const QString& path) {
    if (path.isEmpty() || path == QLatin1String("-")) return stdout;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "w");
    if (!file) ::close(fd);
    return file;
}

}  // namespace

int runExport(Context& context) {
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    int status = ExitOk;
    const std::unique_ptr<StoreFile> store = openStore(context, status);
    if (!store) return status;

    // One read transaction: the counts and the rows are the same snapshot, even while the host
    // writes to the store.
    KivSQLite::KivSqlQuery transaction(store->connection());
    transaction.exec(QStringLiteral("BEGIN"));
    bool ok = true;
    const QStringList tables = store->tables(&ok);
    if (!ok) {
        printError(QStringLiteral("cannot read the schema of %1").arg(store->path()));
        return ExitFailed;
    }
    quint64 total = 0;
    for (const QString& table : tables)
        total += static_cast<quint64>(std::max<qint64>(0, store->rowCount(table)));

    const QString outPath = context.args.value(QStringLiteral("out"));
    FILE* out = openOutput(outPath);
    if (!out) {
        printError(QStringLiteral("cannot create %1: %2")
                       .arg(outPath, QString::fromLocal8Bit(std::strerror(errno))));
        return ExitFailed;
    }
    static char buffer[1 << 16];
    if (out != stdout) std::setvbuf(out, buffer, _IOFBF, sizeof buffer);

    int result = ExitOk;
    {
        Progress progress(QStringLiteral("export"), total);
        for (const QString& table : tables) {
            const QStringList columns = columnsOf(*store, table);
            QVector<QByteArray> keys;
            for (const QString& column : columns) keys.append(jsonString(column) + ':');
            const QByteArray prefix = "{\"table\":" + jsonString(table) + ",\"row\":{";
            KivSQLite::KivSqlQuery query(store->connection());
            const bool ran = query.exec(QStringLiteral("SELECT * FROM %1").arg(StoreFile::quoted(table)));
            QByteArray line;
            for (bool row = ran && query.hasRow(); row; row = query.getNextRow()) {
                line = prefix;
                const int count = std::min(query.columnCount(), static_cast<int>(keys.size()));
                for (int i = 0; i < count; ++i) {
                    if (i) line += ',';
                    line += keys[i];
                    line += jsonValue(query.value(i));
                }
                line += "}}\n";
                std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out);
                progress.advance();
            }
            if (!ran || !query.lastError().isEmpty()) {
                printError(QStringLiteral("reading table %1 failed: %2").arg(table, query.lastError()));
                result = ExitFailed;
                break;
            }
        }
    }
    transaction.exec(QStringLiteral("COMMIT"));
    const bool writeFailed = std::fflush(out) != 0 || std::ferror(out);
    if (out != stdout && std::fclose(out) != 0) result = ExitFailed;
    if (writeFailed) {
        printError(QStringLiteral("writing the export failed"));
        result = ExitFailed;
    }
    return result;
}

}  // namespace Kivdb
