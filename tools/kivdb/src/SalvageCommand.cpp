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
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <limits>

#include "Commands.h"
#include "DamageReader.h"
#include "Interrupt.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "Output.h"
#include "PageReader.h"
#include "ReadOnlyStore.h"
#include "StoreFile.h"
#include "connection/StoreFiles.h"

namespace Kivdb {

namespace {

// The engine writes these itself when it makes the new store: this build's versions, not the
// damaged store's.
const QStringList kWrittenByTheEngine = {QStringLiteral("TableVersion")};
// Tables the engine fills with a first row on creation; the salvaged rows take their place.
const QStringList kReplacedWhole = {QStringLiteral("SnapTime")};

constexpr quint64 kRowsPerCommit = 20000;
constexpr qint64 kMaxRowid = std::numeric_limits<qint64>::max();
constexpr qint64 kMinRowid = std::numeric_limits<qint64>::min();

// Rowids first..last (inclusive) that may have held rows no reader could reach.
struct Range {
    qint64 first = 0;
    qint64 last = 0;
    bool contains(qint64 rowid) const { return rowid >= first && rowid <= last; }
};

bool inAny(const QVector<Range>& ranges, qint64 rowid) {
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

// Reading below SQLite: the tables SQLite could not read whole (all of them when it cannot read
// the schema), page by page. Rows go into the new store where their rowids lie in the table's
// unreadable ranges (every rowid for a table SQLite could not read at all).
struct PagePass {
    bool used = false;
    bool schemaFromPages = false;
    quint32 unreadablePages = 0;
    quint32 pagesMissing = 0;  // pages the header counts beyond the end of the file
    quint64 unplacedRows = 0;  // rows on orphan pages that fit no table's unreadable range
    bool page1Readable = true;
};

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
    const QString sourcePath = context.storePath();
    if (QFileInfo(targetPath).absoluteFilePath() == QFileInfo(sourcePath).absoluteFilePath() ||
        QFileInfo::exists(targetPath)) {
        printError(
            QStringLiteral("%1 exists already: salvage writes a new store and never replaces one (choose "
                           "another --out)")
                .arg(targetPath));
        return ExitTargetExists;
    }

    // The log is read before any connection to the store opens (see PageReader.h).
    const WalState wal = readWal(KivEngine::StoreFiles::walPath(sourcePath));
    QString openError;
    std::unique_ptr<StoreFile> source = StoreFile::open(sourcePath, context.passphrase, openError);
    bool schemaThroughSqlite = false;
    QStringList tableNames;
    if (source) tableNames = source->tables(&schemaThroughSqlite);
    if (!source && openError.contains(QLatin1String("is not a store"))) {
        printError(openError);
        return ExitCannotOpen;
    }
    QVector<SourceTable> sourceTables;
    if (schemaThroughSqlite) {
        sourceTables = tablesThroughSqlite(*source, tableNames);
    } else if (source) {
        source->close();
        source.reset();
    }
    // Without the schema through SQLite, the pages must prove the key before anything is written.
    std::unique_ptr<PageFile> pageFile;
    if (!schemaThroughSqlite) {
        PageFile::Status status = PageFile::Status::Ok;
        pageFile = PageFile::open(sourcePath, context.passphrase, status);
        if (!pageFile) {
            printError(unopenableMessage(sourcePath, context.passphrase, status));
            return ExitCannotOpen;
        }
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
    bool sequencesRead = true;
    PagePass pagePass;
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
        Target writer(out);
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
        // Whether this build declares the table AUTOINCREMENT (its ids then come from sqlite_sequence).
        auto autoincrement = [&](const QString& table) {
            sqlite3_stmt* statement = nullptr;
            bool found = false;
            if (sqlite3_prepare_v2(out, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1", -1,
                                   &statement, nullptr) == SQLITE_OK) {
                const QByteArray name = table.toUtf8();
                sqlite3_bind_text(statement, 1, name.constData(), name.size(), SQLITE_TRANSIENT);
                found = sqlite3_step(statement) == SQLITE_ROW &&
                        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)))
                            .contains(QLatin1String("AUTOINCREMENT"), Qt::CaseInsensitive);
            }
            sqlite3_finalize(statement);
            return found;
        };
        auto wanted = [&](const SourceTable& table) {
            if (kWrittenByTheEngine.contains(table.name)) return false;
            if (!targetTables.contains(table.name)) {
                if (!skipped.contains(table.name)) skipped << table.name;
                return false;
            }
            return true;
        };
        // The result of a table about to be copied; a table the engine filled on creation is emptied.
        auto resultFor = [&](const SourceTable& table) {
            if (kReplacedWhole.contains(table.name))
                run(out, QStringLiteral("DELETE FROM %1").arg(quotedIdentifier(table.name)));
            TableResult result;
            result.table = table.name;
            return result;
        };
        run(out, QStringLiteral("BEGIN"));
        QVector<QPair<QString, qint64>> sequences;
        QVector<SourceTable> belowSqlite;  // the tables the page pass reads, by index into results
        QVector<int> belowSqliteResult;
        QVector<SourceTable> notCopied;  // tables whose definition is lost that salvage does not copy
        if (schemaThroughSqlite) {
            sqlite3* in = source->connection()->handle();
            DamageReader reader(in);
            sqlite3_exec(in, "BEGIN", nullptr, nullptr, nullptr);
            for (const SourceTable& table : sourceTables) {
                if (!wanted(table)) continue;
                TableResult result = resultFor(table);
                if (!copyTable(reader, writer, table, result, error, interrupted)) {
                    printError(QStringLiteral("writing the new store failed at table %1: %2")
                                   .arg(table.name, error));
                    return ExitFailed;
                }
                if (!result.firstError.isEmpty() && result.unreadable.isEmpty())
                    result.unreadable.append({kMinRowid, kMaxRowid});
                results.append(result);
                if (!result.unreadable.isEmpty()) {
                    belowSqlite.append(table);
                    belowSqliteResult.append(results.size() - 1);
                }
                if (interrupted || interruptionRequested()) {
                    interrupted = true;
                    break;
                }
            }
            sequencesRead = readSequences(in, sequences);
            sqlite3_exec(in, "COMMIT", nullptr, nullptr, nullptr);
            // Below SQLite the file is read with descriptors of its own: no connection may be open.
            source->close();
            source.reset();
            if (!belowSqlite.isEmpty() && !interrupted) {
                PageFile::Status status = PageFile::Status::Ok;
                pageFile = PageFile::open(sourcePath, context.passphrase, status);
            }
        }

        if (pageFile && !interrupted) {
            pagePass.used = true;
            quint32 sequenceRoot = 0;
            BtreeReader pages(*pageFile);
            pages.survey();
            pagePass.unreadablePages = pages.unreadablePages();
            pagePass.page1Readable = pageFile->headerIntact();
            if (pageFile->headerPageCount() > 0)
                pagePass.pagesMissing = static_cast<quint32>(std::max<qint64>(
                    0, qint64(pageFile->headerPageCount()) -
                           QFileInfo(sourcePath).size() / std::max(1, pageFile->pageSize())));
            if (!schemaThroughSqlite) {
                pagePass.schemaFromPages = true;
                bool schemaComplete = false;
                sourceTables = tablesFromPages(pages, schemaComplete, sequenceRoot);
                if (sourceTables.isEmpty()) {
                    printError(QStringLiteral("no table definition of %1 can be read, not even page by page: "
                                              "nothing to salvage")
                                   .arg(sourcePath));
                    return ExitFailed;
                }
                if (sequenceRoot) {
                    const QVector<PageGap> gaps = pages.walk(sequenceRoot, [&](const PageRow& row) {
                        if (row.values.size() == 2 && row.values[0].type == RecordValue::Text &&
                            row.values[1].type == RecordValue::Integer)
                            sequences.append({QString::fromUtf8(row.values[0].bytes), row.values[1].integer});
                        return true;
                    });
                    sequencesRead = gaps.isEmpty();
                } else {
                    sequencesRead = false;
                }
                // Tables whose definition went with a damaged page of the schema: their rows can
                // only come from pages no readable page points to, read as this build defines them.
                QStringList named;
                for (const SourceTable& table : sourceTables) named << table.name;
                for (const QString& name : targetTables)
                    if (!named.contains(name) && !name.startsWith(QLatin1String("sqlite_"))) {
                        SourceTable table;
                        table.name = name;
                        table.definitionLost = true;
                        describeTable(out, table);
                        sourceTables.append(table);
                    }
                for (const SourceTable& table : sourceTables) {
                    // The engine's own tables are not copied, but their pages are still theirs.
                    if (table.definitionLost && kWrittenByTheEngine.contains(table.name))
                        notCopied.append(table);
                    if (!wanted(table)) continue;
                    TableResult result = resultFor(table);
                    result.unreadable.append({kMinRowid, kMaxRowid});
                    results.append(result);
                    belowSqlite.append(table);
                    belowSqliteResult.append(results.size() - 1);
                }
            }
            for (const auto& sequence : sequences)
                for (TableResult& result : results)
                    if (result.table == sequence.first) result.highestRowid = sequence.second;

            // Each table SQLite could not read whole, walked from its root: rows in its unreadable
            // ranges go in, and what the walk cannot reach either stays unreadable.
            auto insertRow = [&](RowWriter& rows, const SourceTable& table, const PageRow& row,
                                 TableResult& result) {
                const RowWriter::Result r =
                    rows.insert(row.values.size(), [&](sqlite3_stmt* statement, int parameter, int column) {
                        if (column == table.rowidColumn && row.values[column].type == RecordValue::Null)
                            sqlite3_bind_int64(statement, parameter, row.rowid);
                        else
                            bindRecordValue(statement, parameter, row.values[column]);
                    });
                if (r == RowWriter::Failed) {
                    error = rows.error();
                    return false;
                }
                ++result.readByPages;
                if (r == RowWriter::Refused)
                    ++result.refused;
                else
                    ++result.inserted;
                return true;
            };
            for (int i = 0; i < belowSqlite.size() && !interrupted; ++i) {
                const SourceTable& table = belowSqlite[i];
                TableResult& result = results[belowSqliteResult[i]];
                RowWriter rows(writer, table.name, table.columns);
                const QVector<Range> before = result.unreadable;
                const quint64 damagedBefore = pages.damagedCells();
                bool failed = false;
                const QVector<PageGap> gaps = pages.walk(table.root, [&](const PageRow& row) {
                    if (!inAny(before, row.rowid)) return true;
                    if (!insertRow(rows, table, row, result)) {
                        failed = true;
                        return false;
                    }
                    if ((result.readByPages & 1023) == 0 && interruptionRequested()) return false;
                    return true;
                });
                if (failed) {
                    printError(QStringLiteral("writing the new store failed at table %1: %2")
                                   .arg(table.name, error));
                    return ExitFailed;
                }
                if (interruptionRequested()) interrupted = true;
                result.unreadable = intersect(before, gaps);
                result.damagedCells += pages.damagedCells() - damagedBefore;
            }
            // Every other b-tree of the file walked without copying, so that only the leaves that
            // no readable page points to are left as orphans.
            {
                QVector<quint32> roots{sequenceRoot};
                if (!pagePass.schemaFromPages) {
                    bool schemaComplete = false;
                    for (const SourceTable& table : tablesFromPages(pages, schemaComplete, sequenceRoot))
                        roots << table.root;
                    roots << sequenceRoot;
                }
                for (const SourceTable& table : sourceTables) roots << table.root;
                for (quint32 root : roots)
                    if (root) pages.walk(root, [](const PageRow&) { return true; });
            }
            // Trees of pages that no readable page points to: the root of a table whose definition
            // is lost, or a subtree below a damaged page. A tree goes to the one table whose shape
            // fits every record, whose unreadable range holds all its rowids and whose id sequence
            // is not below them; a table whose definition is lost has one tree, so once it has it,
            // the other trees are not its.
            struct OrphanTree {
                quint32 top = 0;
                quint64 rows = 0;
                qint64 last = kMinRowid;
                QVector<int> owners;  // into shapes
            };
            // The tables a tree may belong to: those read page by page, then those not copied.
            const QVector<SourceTable> shapes = belowSqlite + notCopied;
            const QVector<Range> everyRowid{{kMinRowid, kMaxRowid}};
            auto resultOf = [&](int i) {
                return i < belowSqlite.size() ? &results[belowSqliteResult[i]] : nullptr;
            };
            QVector<OrphanTree> trees;
            for (quint32 top : pages.orphanTops()) {
                if (interrupted) break;
                OrphanTree tree;
                tree.top = top;
                qint64 first = kMaxRowid;
                bool schemaRows = false, sequenceRows = true;
                QVector<bool> fits(shapes.size(), true);
                pages.walk(
                    top,
                    [&](const PageRow& row) {
                        ++tree.rows;
                        first = std::min(first, row.rowid);
                        tree.last = std::max(tree.last, row.rowid);
                        schemaRows = schemaRows || looksLikeSchemaRow(row);
                        sequenceRows = sequenceRows && row.values.size() == 2 &&
                                       row.values[0].type == RecordValue::Text &&
                                       row.values[1].type == RecordValue::Integer &&
                                       targetTables.contains(QString::fromUtf8(row.values[0].bytes));
                        for (int i = 0; i < shapes.size(); ++i) fits[i] = fits[i] && shapes[i].fits(row);
                        return true;
                    },
                    false);
                if (tree.rows == 0 || schemaRows || sequenceRows) {
                    // sqlite_sequence whose definition went with the schema page: its rows are the
                    // table names of this build with their highest ids.
                    const bool readSequence = tree.rows > 0 && !schemaRows && pagePass.schemaFromPages &&
                                              sequenceRoot == 0 && sequences.isEmpty();
                    const QVector<PageGap> gaps = pages.walk(top, [&](const PageRow& row) {
                        if (readSequence)
                            sequences.append({QString::fromUtf8(row.values[0].bytes), row.values[1].integer});
                        return true;
                    });
                    if (readSequence) {
                        sequenceRoot = top;
                        sequencesRead = gaps.isEmpty();
                    }
                    continue;
                }
                for (int i = 0; i < shapes.size(); ++i) {
                    const QVector<Range>& ranges = resultOf(i) ? resultOf(i)->unreadable : everyRowid;
                    if (fits[i] && std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) {
                            return r.contains(first) && r.contains(tree.last);
                        }))
                        tree.owners << i;
                }
                trees.append(tree);
            }
            for (int i = 0; i < belowSqlite.size(); ++i) {
                TableResult& result = results[belowSqliteResult[i]];
                for (const auto& sequence : sequences)
                    if (sequence.first == result.table) result.highestRowid = sequence.second;
                // An AUTOINCREMENT table that sqlite_sequence does not name never held a row.
                if (belowSqlite[i].definitionLost && result.highestRowid < 0 && sequencesRead &&
                    sequenceRoot != 0 && autoincrement(belowSqlite[i].name))
                    result.highestRowid = 0;
            }
            QVector<int> ownerOf(trees.size(), -1);
            QSet<int> taken;  // tables whose definition is lost that have their tree
            for (bool progress = true; progress;) {
                progress = false;
                for (int t = 0; t < trees.size(); ++t) {
                    if (ownerOf[t] >= 0) continue;
                    QVector<int> possible;
                    for (int i : trees[t].owners) {
                        const qint64 highest = resultOf(i) ? resultOf(i)->highestRowid : -1;
                        if (!taken.contains(i) && (highest < 0 || trees[t].last <= highest)) possible << i;
                    }
                    if (possible.size() != 1) continue;
                    ownerOf[t] = possible.front();
                    if (shapes[possible.front()].definitionLost) taken.insert(possible.front());
                    progress = true;
                }
            }
            for (int t = 0; t < trees.size() && !interrupted; ++t) {
                if (ownerOf[t] < 0 || !resultOf(ownerOf[t])) {
                    if (ownerOf[t] < 0) pagePass.unplacedRows += trees[t].rows;
                    pages.walk(trees[t].top, [](const PageRow&) { return true; });
                    continue;
                }
                const SourceTable& table = belowSqlite[ownerOf[t]];
                TableResult& result = results[belowSqliteResult[ownerOf[t]]];
                RowWriter writerOfTable(writer, table.name, table.columns);
                const QVector<Range> before = result.unreadable;
                const quint64 damagedBefore = pages.damagedCells();
                bool failed = false;
                const QVector<PageGap> gaps = pages.walk(trees[t].top, [&](const PageRow& row) {
                    if (!inAny(before, row.rowid)) return true;
                    if (!insertRow(writerOfTable, table, row, result)) {
                        failed = true;
                        return false;
                    }
                    // The range of a table whose definition is lost is its tree's gaps (below).
                    if (!table.definitionLost) ++result.recoveredInRanges;
                    return true;
                });
                if (failed) {
                    printError(QStringLiteral("writing the new store failed at table %1: %2")
                                   .arg(table.name, error));
                    return ExitFailed;
                }
                result.damagedCells += pages.damagedCells() - damagedBefore;
                if (table.definitionLost) result.unreadable = intersect(before, gaps);
            }
            // Leaves that no tree reaches (pages that point at each other in a loop).
            for (quint32 leaf : pages.orphanLeaves()) {
                const QVector<PageRow> rows = pages.leafRows(leaf);
                if (!rows.isEmpty() && !looksLikeSchemaRow(rows.front()))
                    pagePass.unplacedRows += static_cast<quint64>(rows.size());
            }
            pageFile.reset();
        }
        if (!interrupted && !keepSequences(writer, sequences, error)) {
            printError(QStringLiteral("writing the id sequences of the new store failed: %1").arg(error));
            return ExitFailed;
        }
        if (interrupted) {
            run(out, QStringLiteral("ROLLBACK"));
        } else if (!run(out, QStringLiteral("COMMIT")) ||
                   !run(out, QStringLiteral("PRAGMA synchronous = FULL")) ||
                   !run(out, QStringLiteral("PRAGMA journal_mode = WAL"))) {
            printError(QStringLiteral("writing the new store failed: %1")
                           .arg(QString::fromUtf8(sqlite3_errmsg(out))));
            return ExitFailed;
        }
        for (TableResult& result : results) {
            result.kept = count(out, result.table);
            result.unreadable = merged(result.unreadable);
            // Above its id sequence an AUTOINCREMENT table has had no row.
            if (result.highestRowid >= 0) {
                QVector<Range> below;
                for (Range r : result.unreadable) {
                    r.last = std::min(r.last, result.highestRowid);
                    if (r.last >= std::max<qint64>(r.first, 1)) below.append(r);
                }
                result.unreadable = below;
            }
        }
    }  // the new store's connection closes here: its WAL is checkpointed into the file and removed
    if (source) source->close();
    if (interrupted || interruptionRequested()) {
        printError(QStringLiteral("salvage interrupted; nothing written to %1").arg(target.dataDir));
        return kExitInterrupted;  // the working folder goes with `work`
    }
    if (std::rename(QFile::encodeName(made.storePath()).constData(),
                    QFile::encodeName(targetPath).constData()) != 0) {
        printError(QStringLiteral("cannot move the new store to %1").arg(targetPath));
        return ExitFailed;
    }

    quint64 read = 0, readByPages = 0, refused = 0, replaced = 0;
    qint64 lost = 0;
    bool lostUnknown = false;
    for (const TableResult& r : results) {
        read += r.read();
        readByPages += r.readByPages;
        refused += r.refused;
        // Every insert that succeeded added one row; fewer rows mean a later row replaced an
        // earlier one with the same unique key.
        if (r.kept >= 0 && static_cast<quint64>(r.kept) < r.inserted)
            replaced += r.inserted - static_cast<quint64>(r.kept);
        if (r.lost() < 0)
            lostUnknown = true;
        else
            lost += r.lost();
    }
    const bool complete = lost == 0 && !lostUnknown && pagePass.unplacedRows == 0 && wal.lostChanges == 0 &&
                          sequencesRead && !(wal.headerDamaged && wal.frames > 0);
    if (context.json) {
        QVector<QByteArray> items;
        for (const TableResult& r : results) {
            JsonObject o;
            o.add("table", r.table)
                .add("rowsRead", r.read())
                .add("rowsReadPageByPage", r.readByPages)
                .add("rowsLost", r.lost())
                .add("rowsRefused", r.refused)
                .add("rowsKept", r.kept);
            QVector<QByteArray> ranges;
            for (const Range& range : r.unreadable)
                ranges.append(JsonObject()
                                  .add("first", range.first == kMinRowid ? qint64(1) : range.first)
                                  .add("last", range.last)
                                  .text());
            o.addRaw("unreadable", jsonArray(ranges));
            items.append(o.text());
        }
        QVector<QByteArray> skippedItems;
        for (const QString& table : skipped) skippedItems.append(jsonString(table));
        printLine(QString::fromUtf8(JsonObject()
                                        .add("from", sourcePath)
                                        .add("to", targetPath)
                                        .add("rowsRead", read)
                                        .add("rowsReadPageByPage", readByPages)
                                        .add("rowsLost", lostUnknown ? qint64(-1) : lost)
                                        .add("rowsRefused", refused)
                                        .add("rowsReplaced", replaced)
                                        .add("rowsOnPagesOfNoTable", pagePass.unplacedRows)
                                        .add("logChangesLost", static_cast<quint64>(wal.lostChanges))
                                        .add("logHeaderDamaged", wal.headerDamaged && wal.frames > 0)
                                        .add("sequencesRead", sequencesRead)
                                        .add("schemaReadPageByPage", pagePass.schemaFromPages)
                                        .add("complete", complete)
                                        .addRaw("tables", jsonArray(items))
                                        .addRaw("skippedTables", jsonArray(skippedItems))
                                        .text()));
    } else {
        printLine(QStringLiteral("salvaged %1 into %2").arg(sourcePath, targetPath));
        TextTable table;
        table.addColumn(QStringLiteral("table"));
        table.addColumn(QStringLiteral("rows read"), TextTable::Right);
        table.addColumn(QStringLiteral("rows lost"), TextTable::Right);
        table.addColumn(QStringLiteral("rows kept"), TextTable::Right);
        table.addColumn(QStringLiteral("unreadable"));
        for (const TableResult& r : results)
            table.addRow({r.table, QString::number(r.read()),
                          r.lost() < 0 ? QStringLiteral("unknown") : QString::number(r.lost()),
                          QString::number(r.kept), r.rangesText()});
        table.print(outputWidth());
        for (const QString& name : skipped)
            printLine(QStringLiteral("not copied: table %1 is not one this build creates").arg(name));
        if (pagePass.schemaFromPages)
            printLine(
                QStringLiteral("SQLite cannot read the schema (%1): tables and rows were read page by page")
                    .arg(pagePass.page1Readable ? QStringLiteral("a page of it is damaged")
                                                : QStringLiteral("page 1 is damaged")));
        if (readByPages > 0 && !pagePass.schemaFromPages)
            printLine(QStringLiteral("%1 rows beyond what SQLite could read were read page by page")
                          .arg(readByPages));
        if (pagePass.pagesMissing > 0)
            printLine(QStringLiteral("the file is cut short: %1 pages its header counts are missing")
                          .arg(pagePass.pagesMissing));
        if (refused > 0)
            printLine(QStringLiteral(
                          "%1 rows read could not be copied (the new store refused their values): counted "
                          "as lost")
                          .arg(refused));
        if (replaced > 0)
            printLine(
                QStringLiteral("%1 rows read replaced an earlier row with the same unique key (the later one "
                               "kept, as the engine keeps it)")
                    .arg(replaced));
        if (pagePass.unplacedRows > 0)
            printLine(
                QStringLiteral("%1 rows on pages that no readable page points to fit no table: not copied")
                    .arg(pagePass.unplacedRows));
        if (!sequencesRead)
            printLine(
                QStringLiteral("the id sequences could not all be read: local ids above the highest one kept "
                               "may be given out again"));
    }
    if (const QString walLine = lostChangesText(wal); !walLine.isEmpty()) printError(walLine);
    if (!context.json)
        printLine(complete
                      ? QStringLiteral("nothing was lost")
                      : QStringLiteral("%1 rows read, %2 lost")
                            .arg(read)
                            .arg(lostUnknown ? QStringLiteral("an unknown number") : QString::number(lost)));
    return complete ? ExitOk : ExitFailed;
}

}  // namespace Kivdb
