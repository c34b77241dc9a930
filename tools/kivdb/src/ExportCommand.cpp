// export: every row of every table as JSON Lines, read through the tool's own read-only connection
// (StoreFile) and around damaged pages (DamageReader): every row that can be read is written, and
// each table's unreadable rowid ranges are reported. The file is written under a temporary name in
// the target's folder and renamed at the end, so an interrupted or failed export never leaves a
// partial file under the final name.
#include <sqlite3.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "DamageReader.h"
#include "Interrupt.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "Output.h"
#include "PageReader.h"
#include "ReadOnlyStore.h"
#include "StoreFile.h"
#include "connection/StoreFiles.h"

namespace Kivdb {

namespace {

void appendJsonValue(QByteArray& line, sqlite3_stmt* row, int column) {
    switch (sqlite3_column_type(row, column)) {
        case SQLITE_INTEGER:
            line += QByteArray::number(static_cast<qint64>(sqlite3_column_int64(row, column)));
            break;
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(row, column);
            line += std::isfinite(d) ? QByteArray::number(d, 'g', 17) : QByteArray("null");
            break;
        }
        case SQLITE_TEXT: {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
            line += jsonString(QString::fromUtf8(text, sqlite3_column_bytes(row, column)));
            break;
        }
        case SQLITE_BLOB: {
            const QByteArray bytes =
                QByteArray::fromRawData(static_cast<const char*>(sqlite3_column_blob(row, column)),
                                        sqlite3_column_bytes(row, column));
            line += "{\"base64\":\"";
            line += bytes.toBase64();
            line += "\"}";
            break;
        }
        default:
            line += "null";
    }
}

// The export's file: a temporary one beside the target, owner-only (the export is the store's
// content in clear text), renamed over the target when everything is written.
class OutputFile {
public:
    explicit OutputFile(const QString& target) : m_target(target) {}
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open(QString& error) {
        if (m_target.isEmpty() || m_target == QLatin1String("-")) {
            m_file = stdout;
            return true;
        }
        const QFileInfo info(m_target);
        QByteArray name = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                            QStringLiteral(".kivdb-XXXXXX"));
        const int fd = mkstemp(name.data());  // created 0600
        if (fd < 0 || !(m_file = fdopen(fd, "w"))) {
            error = QStringLiteral("cannot create a file in %1: %2")
                        .arg(info.absolutePath(), QString::fromLocal8Bit(std::strerror(errno)));
            if (fd >= 0) ::close(fd);
            return false;
        }
        m_temporary = QFile::decodeName(name);
        std::setvbuf(m_file, m_buffer, _IOFBF, sizeof m_buffer);
        return true;
    }
    FILE* file() const { return m_file; }
    bool toStandardOutput() const { return m_file == stdout; }

    // Flushes and renames the temporary file over the target.
    bool commit(QString& error) {
        const bool written = std::fflush(m_file) == 0 && !std::ferror(m_file);
        if (toStandardOutput()) {
            if (!written) error = QStringLiteral("writing the export failed");
            return written;
        }
        const bool synced = written && ::fsync(fileno(m_file)) == 0;
        const bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        if (!synced || !closed ||
            std::rename(QFile::encodeName(m_temporary).constData(),
                        QFile::encodeName(m_target).constData()) != 0) {
            error = QStringLiteral("writing %1 failed: %2")
                        .arg(m_target, QString::fromLocal8Bit(std::strerror(errno)));
            discard();
            return false;
        }
        m_temporary.clear();
        return true;
    }

    // Removes the temporary file (nothing under the target's name is touched).
    void discard() {
        if (m_file && !toStandardOutput()) std::fclose(m_file);
        m_file = nullptr;
        if (!m_temporary.isEmpty()) QFile::remove(m_temporary);
        m_temporary.clear();
    }

private:
    QString m_target;
    QString m_temporary;
    FILE* m_file = nullptr;
    char m_buffer[1 << 16];
};

// The rows of a table, for the progress bar: counted on the table's own pages (COUNT(*) would go
// through the smallest index, whose count a damaged index gets wrong); on a table that cannot be
// counted, its highest rowid, else nothing.
quint64 expectedRows(const StoreFile& store, const QString& table) {
    QVariant n =
        store.scalar(QStringLiteral("SELECT count(rowid)\nFROM %1 NOT INDEXED").arg(quotedIdentifier(table)));
    if (!n.isValid())
        n = store.scalar(QStringLiteral("SELECT max(rowid)\nFROM %1").arg(quotedIdentifier(table)));
    return n.isValid() ? static_cast<quint64>(std::max<qint64>(0, n.toLongLong())) : 0;
}

QByteArray tableReport(const TableRead& read) {
    JsonObject o;
    o.add("table", read.table).add("rowsWritten", read.rowsRead);
    QVector<QByteArray> ranges;
    for (const UnreadableRange& range : read.unreadable) {
        JsonObject r;
        r.add("first", range.first).add("last", range.last).add("lost", range.lost);
        ranges.append(r.text());
    }
    o.addRaw("unreadable", jsonArray(ranges));
    if (!read.firstError.isEmpty()) o.add("error", read.firstError);
    return o.text();
}

}  // namespace

int runExport(Context& context) {
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    // The log is read before any connection to the store opens (see PageReader.h).
    const WalState wal = readWal(KivEngine::StoreFiles::walPath(context.storePath()));
    const QString lostChanges = lostChangesText(wal);
    int status = ExitOk;
    std::unique_ptr<StoreFile> store = openForReading(context, status);
    if (!store) return status;
    catchInterruption();

    bool ok = true;
    const QStringList tables = store->tables(&ok);
    if (!ok) {
        printError(
            QStringLiteral("cannot read the schema of %1 (its first page is damaged)").arg(store->path()));
        return ExitFailed;
    }
    const QString outPath = context.args.value(QStringLiteral("out"));
    OutputFile output(outPath);
    QString error;
    if (!output.open(error)) {
        printError(error);
        return ExitFailed;
    }
    sqlite3* db = store->connection()->handle();
    // Counted before the read transaction: a count that meets a damaged page must not leave the
    // transaction of the rows in its error state.
    quint64 total = 0;
    if (isatty(STDERR_FILENO))
        for (const QString& table : tables) total += expectedRows(*store, table);
    // One read transaction: every table is the same snapshot, even while the host writes to the
    // store (unless a damaged page makes the reader start a new one).
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);

    DamageReader reader(db);
    QVector<TableRead> reads;
    bool writeFailed = false;
    {
        Progress progress(QStringLiteral("export"), total);
        FILE* out = output.file();
        for (const QString& table : tables) {
            const QStringList columns = reader.columnsOf(table);
            QVector<QByteArray> keys;
            for (const QString& column : columns) keys.append(jsonString(column) + ':');
            const QByteArray prefix = "{\"table\":" + jsonString(table) + ",\"row\":{";
            QByteArray line;
            reads.append(reader.read(table, columns, [&](sqlite3_stmt* row) {
                line = prefix;
                for (int i = 0; i < keys.size(); ++i) {
                    if (i) line += ',';
                    line += keys[i];
                    appendJsonValue(line, row, i + 1);
                }
                line += "}}\n";
                if (std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out) !=
                    static_cast<size_t>(line.size())) {
                    writeFailed = true;
                    return false;
                }
                progress.advance();
                return true;
            }));
            if (reads.back().interrupted || reads.back().stopped || interruptionRequested()) break;
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    store->close();

    if (interruptionRequested()) {
        output.discard();
        printError(outPath.isEmpty() || output.toStandardOutput()
                       ? QStringLiteral("export interrupted")
                       : QStringLiteral("export interrupted; nothing written to %1").arg(outPath));
        return kExitInterrupted;
    }
    if (writeFailed) {
        output.discard();
        printError(QStringLiteral("writing the export failed: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return ExitFailed;
    }
    if (!output.commit(error)) {
        printError(error);
        return ExitFailed;
    }

    quint64 written = 0;
    QStringList damaged;
    for (const TableRead& read : reads) {
        written += read.rowsRead;
        if (!read.complete()) damaged << read.table;
    }
    // The report goes where it cannot mix with rows written to standard output.
    const bool reportOnStdout = !output.toStandardOutput();
    if (context.json && reportOnStdout) {
        QVector<QByteArray> items;
        for (const TableRead& read : reads) items.append(tableReport(read));
        printLine(QString::fromUtf8(JsonObject()
                                        .add("path", context.storePath())
                                        .add("out", QFileInfo(outPath).absoluteFilePath())
                                        .add("rowsWritten", written)
                                        .add("complete", damaged.isEmpty() && lostChanges.isEmpty())
                                        .add("logChangesLost", static_cast<quint64>(wal.lostChanges))
                                        .addRaw("tables", jsonArray(items))
                                        .text()));
    } else {
        auto report = [&](const QString& text) {
            if (reportOnStdout)
                printLine(text);
            else if (!damaged.isEmpty())
                std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stderr);
        };
        report(QStringLiteral("exported %1 rows of %2 tables%3")
                   .arg(written)
                   .arg(reads.size())
                   .arg(reportOnStdout ? QStringLiteral(" to ") + outPath : QString()));
        for (const TableRead& read : reads) {
            QString line = QStringLiteral("  %1 %2 rows").arg(read.table, -22).arg(read.rowsRead);
            if (!read.unreadable.isEmpty())
                line += QStringLiteral("; unreadable: ") + read.rangesText();
            else if (!read.firstError.isEmpty())
                line += QStringLiteral("; ") + read.firstError;
            report(line);
        }
    }
    if (!lostChanges.isEmpty()) printError(lostChanges);
    if (!damaged.isEmpty()) {
        printError(
            QStringLiteral("some rows could not be read (damaged pages) in %1; every other row was exported")
                .arg(damaged.join(QStringLiteral(", "))));
        return ExitFailed;
    }
    return lostChanges.isEmpty() ? ExitOk : ExitFailed;
}

}  // namespace Kivdb
