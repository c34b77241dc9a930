// check: is a store sound? Opens it read-only through the tool's own connection (StoreFile), runs
// SQLite's integrity check, and compares its schema and table versions with a reference store
// that the engine itself creates in a temporary directory, with the same passphrase setting. So
// the comparison follows whatever the engine creates, never a copy of it kept here.
#include <sqlite3.h>

#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>

#include "Commands.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "KivUtils/KivUtils.h"
#include "Output.h"
#include "PageReader.h"
#include "ReadOnlyStore.h"
#include "StoreFile.h"
#include "connection/StoreFiles.h"

namespace Kivdb {

namespace {

// UserInfo and ClusterInfo are written with column lists and migrated by appending columns, so
// their column order may differ from a new store's; every other table is written by position.
const QStringList kTablesWrittenByName = {QStringLiteral("UserInfo"), QStringLiteral("ClusterInfo")};

struct Column {
    QString name;
    QString type;
    bool notNull = false;
    QString defaultValue;
    int primaryKey = 0;
};

QVector<Column> columnsOf(const StoreFile& store, const QString& table) {
    QVector<Column> columns;
    KivSQLite::KivSqlQuery query(store.connection());
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(quotedIdentifier(table)))) return columns;
    for (bool row = query.hasRow(); row; row = query.getNextRow()) {
        columns.append({query.value(QStringLiteral("name")).toString(),
                        query.value(QStringLiteral("type")).toString().toUpper(),
                        query.value(QStringLiteral("notnull")).toInt() != 0,
                        query.value(QStringLiteral("dflt_value")).toString(),
                        query.value(QStringLiteral("pk")).toInt()});
    }
    return columns;
}

// An index's definition with case and spacing made uniform.
QString normalisedSql(const QString& sql) {
    // Line breaks and tabs become spaces first, then all spaces go: "CREATE INDEX a ON T (x)" and
    // "create index a on T(x)" both become "createindexaont(x)".
    return sql.simplified().toLower().remove(QLatin1Char(' '));
}

// The result points into the given list, so it is valid only while that list lives unchanged.
// Names compare without case, as SQLite compares them; the type must match exactly.
const SchemaEntry* findEntry(const QVector<SchemaEntry>& entries, const QString& type, const QString& name) {
    for (const SchemaEntry& entry : entries)
        if (entry.type == type && entry.name.compare(name, Qt::CaseInsensitive) == 0) return &entry;
    return nullptr;
}

// SQLite reserves this prefix for objects it makes itself, such as sqlite_sequence and automatic
// indexes. They follow from the tables and are not compared on their own.
bool isInternal(const SchemaEntry& entry) {
    return entry.name.startsWith(QLatin1String("sqlite_"));
}

// Compares one table column by column, by name in both directions, and then by order where order
// matters. It adds to problems and returns nothing, so one table can yield several lines.
void compareColumns(const StoreFile& store, const StoreFile& reference, const QString& table,
                    QStringList& problems) {
    const QVector<Column> have = columnsOf(store, table);
    const QVector<Column> want = columnsOf(reference, table);
    auto find = [](const QVector<Column>& list, const QString& name) -> const Column* {
        for (const Column& c : list)
            if (c.name.compare(name, Qt::CaseInsensitive) == 0) return &c;
        return nullptr;
    };
    for (const Column& w : want) {
        const Column* h = find(have, w.name);
        if (!h) {
            problems << QStringLiteral("table %1: column %2 is missing").arg(table, w.name);
            // There is nothing to compare for a missing column; going on would use the null
            // pointer.
            continue;
        }
        if (h->type != w.type)
            problems << QStringLiteral("table %1: column %2 is %3, the engine creates %4")
                            .arg(table, w.name, h->type.isEmpty() ? QStringLiteral("untyped") : h->type,
                                 w.type.isEmpty() ? QStringLiteral("untyped") : w.type);
        if (h->primaryKey != w.primaryKey)
            problems << QStringLiteral(
                            "table %1: column %2 has primary-key position %3, the engine creates %4")
                            .arg(table, w.name, QString::number(h->primaryKey),
                                 QString::number(w.primaryKey));
        // Default values are compared as the text SQLite returns, so two spellings of the same
        // default count as a difference.
        if (h->notNull != w.notNull || h->defaultValue != w.defaultValue)
            problems << QStringLiteral("table %1: column %2 has other constraints than the engine creates")
                            .arg(table, w.name);
    }
    for (const Column& h : have)
        if (!find(want, h.name))
            problems
                << QStringLiteral("table %1: column %2 is not one the engine creates").arg(table, h.name);
    if (kTablesWrittenByName.contains(table)) return;
    // Only columns present on both sides take part, so a missing or extra column is not reported a
    // second time as a wrong order. If the engine creates a, b, c and the store has a, c, both
    // lists are a, c; a store with a, c, b differs.
    QStringList haveOrder, wantOrder;
    for (const Column& h : have)
        if (find(want, h.name)) haveOrder << h.name.toLower();
    for (const Column& w : want)
        if (find(have, w.name)) wantOrder << w.name.toLower();
    if (haveOrder != wantOrder)
        problems << QStringLiteral("table %1: columns are in another order than the engine writes them (%2)")
                        .arg(table, haveOrder.join(QLatin1Char(',')));
}

// Looks for each entry of the reference in the store, then for entries the reference lacks. Calls
// compareColumns for tables that exist on both sides.
void compareSchema(const StoreFile& store, const StoreFile& reference, QStringList& problems) {
    bool ok = true;
    const QVector<SchemaEntry> have = store.schema(&ok);
    if (!ok) {
        problems << QStringLiteral("schema: sqlite_master cannot be read");
        return;
    }
    const QVector<SchemaEntry> want = reference.schema();
    for (const SchemaEntry& w : want) {
        if (isInternal(w)) continue;
        const SchemaEntry* h = findEntry(have, w.type, w.name);
        if (!h) {
            problems << QStringLiteral("%1 %2 is missing").arg(w.type, w.name);
            continue;
        }
        // Tables are compared by columns and not by their SQL text, because a column added by
        // migration changes that text without making the table wrong. Other entries, such as
        // indexes, have to match in their normalised text.
        if (w.type == QLatin1String("table")) {
            compareColumns(store, reference, w.name, problems);
        } else if (normalisedSql(h->sql) != normalisedSql(w.sql)) {
            problems << QStringLiteral("%1 %2 differs: %3").arg(w.type, w.name, h->sql.simplified());
        }
    }
    for (const SchemaEntry& h : have)
        if (!isInternal(h) && !findEntry(want, h.type, h.name))
            problems << QStringLiteral("%1 %2 is not one the engine creates").arg(h.type, h.name);
}

// Rows are matched by id alone, so a changed description or version under a known id gives one
// line with both values, and not one missing row plus one unknown row.
void compareTableVersions(const StoreFile& store, const StoreFile& reference, QStringList& problems) {
    bool ok = true;
    const QVector<TableVersionRow> have = store.tableVersions(&ok);
    if (!ok) {
        problems << QStringLiteral("TableVersion cannot be read");
        return;
    }
    const QVector<TableVersionRow> want = reference.tableVersions();
    for (const TableVersionRow& w : want) {
        auto h =
            std::find_if(have.begin(), have.end(), [&](const TableVersionRow& r) { return r.id == w.id; });
        if (h == have.end()) {
            problems
                << QStringLiteral("TableVersion: no row for %1 (id %2)").arg(w.desc, QString::number(w.id));
        } else if (h->version != w.version || h->desc != w.desc) {
            // All values go into one arg call, which fills the places in a single pass. With
            // chained calls, a description that contains %1 would itself be filled in.
            problems << QStringLiteral(
                            "TableVersion: id %1 is %2 version %3, the engine writes %4 version %5")
                            .arg(QString::number(w.id), h->desc, QString::number(h->version), w.desc,
                                 QString::number(w.version));
        }
    }
    for (const TableVersionRow& h : have)
        if (std::none_of(want.begin(), want.end(), [&](const TableVersionRow& r) { return r.id == h.id; }))
            problems << QStringLiteral("TableVersion: id %1 (%2) is not one the engine writes")
                            .arg(QString::number(h.id), h.desc);
}

// Whether every row of the table (payload and overflow pages included) can be read on its own
// pages, and whether each of its indexes can be walked whole.
void findDamage(sqlite3* db, const StoreFile& store, QStringList& tables, QStringList& indexes) {
    // Steps through all rows and throws them away; only the way the loop ends counts. SQLITE_DONE
    // means the end was reached, whereas a page that cannot be read stops the loop with an error
    // code.
    auto readsWhole = [db](const QString& sql) {
        sqlite3_stmt* statement = nullptr;
        const QByteArray text = sql.toUtf8();
        int rc = sqlite3_prepare_v2(db, text.constData(), text.size(), &statement, nullptr);
        if (rc == SQLITE_OK)
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            }
        // If prepare failed, the statement is still null, and finalize does nothing with null.
        sqlite3_finalize(statement);
        return rc == SQLITE_DONE;
    };
    for (const SchemaEntry& entry : store.schema()) {
        if (entry.name.startsWith(QLatin1String("sqlite_"))) continue;
        const QString table = quotedIdentifier(entry.table);
        // NOT INDEXED keeps SQLite on the table's own pages. It might otherwise answer from an
        // index that holds all the columns, and damage in the table would go unseen.
        if (entry.type == QLatin1String("table") &&
            !readsWhole(QStringLiteral("SELECT *\nFROM %1 NOT INDEXED").arg(table)))
            tables << entry.name;
        if (entry.type != QLatin1String("index")) continue;
        // Ordered by its own columns and naming only them, the walk reads the index's pages alone.
        QStringList columns;
        // The names come in key order, which is the order the ORDER BY below needs for the walk to
        // follow the index.
        KivSQLite::KivSqlQuery info(store.connection());
        const bool ran = info.exec(QStringLiteral("PRAGMA index_info(%1)").arg(quotedIdentifier(entry.name)));
        for (bool row = ran && info.hasRow(); row; row = info.getNextRow())
            columns << quotedIdentifier(info.value(QStringLiteral("name")).toString());
        // An index whose columns cannot be listed counts as damaged too. INDEXED BY makes the
        // prepare fail if SQLite cannot use that index, so a silent fallback to the table cannot
        // hide damage. The place %1 occurs twice and is filled with the same column list.
        if (columns.isEmpty() ||
            !readsWhole(QStringLiteral("SELECT %1\nFROM %2 INDEXED BY %3\nORDER BY %1")
                            .arg(columns.join(QLatin1Char(',')), table, quotedIdentifier(entry.name))))
            indexes << entry.name;
    }
}

// The index named in one of SQLite's integrity findings ("row 5 missing from index svrid_index",
// "wrong # of entries in index clusterId_index", "non-unique entry in index ..."), else empty.
QString indexNamedIn(const QString& finding) {
    // The name ends at the first white space: "row 5 missing from index svrid_index" gives
    // svrid_index. The pattern is static, so it is built once although this runs for each finding.
    static const QRegularExpression pattern(QStringLiteral("(?:from|in) index (\\S+)"));
    const QRegularExpressionMatch match = pattern.match(finding);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Limits for the text report only: how many groups are printed, and how many number ranges one
// group line lists. The JSON output prints all groups, but its group lines shorten their ranges in
// the same way.
constexpr int kShownProblems = 100;
constexpr int kShownRanges = 6;

// Problems that differ only in their numbers ("Page 812 is never used" 31,145 times) as one line:
// the text with N for the numbers, how many times, and the values of the first number as ranges.
struct ProblemGroup {
    QString text;  // of the first one
    QString pattern;
    int count = 0;
    QVector<qint64> numbers;

    // Builds the line from a sorted copy, so it can be called repeatedly. The numbers 9, 4, 3, 5
    // give "3-5, 9". A group of one returns its original text, with the real numbers in place.
    QString line() const {
        if (count == 1) return text;
        QVector<qint64> values = numbers;
        std::sort(values.begin(), values.end());
        // Runs are found by steps of exactly 1, so a repeated value would split them. The count
        // still includes the repeats.
        values.erase(std::unique(values.begin(), values.end()), values.end());
        QStringList ranges;
        int shown = 0;
        for (int i = 0; i < values.size();) {
            int j = i;
            while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
            if (shown < kShownRanges)
                ranges << (i == j ? QString::number(values[i])
                                  : QStringLiteral("%1-%2").arg(values[i]).arg(values[j]));
            // Ranges are counted even when they are no longer added: with 8 ranges, 6 are listed
            // and the line ends with "and 2 more ranges".
            ++shown;
            i = j + 1;
        }
        if (shown > kShownRanges) ranges << QStringLiteral("and %1 more ranges").arg(shown - kShownRanges);
        // Identical problems without a number have no ranges, so the part after the count is left
        // out.
        return QStringLiteral("%1 (%2 times%3)")
            .arg(pattern, QString::number(count),
                 ranges.isEmpty() ? QString() : QStringLiteral("; N: ") + ranges.join(QStringLiteral(", ")));
    }
};

// "Page 812 is never used" and "Page 813 is never used" share the pattern "Page N is never used".
// Digits inside names are replaced as well. Groups keep the order in which their first problem
// appeared.
QVector<ProblemGroup> groupProblems(const QStringList& problems) {
    static const QRegularExpression number(QStringLiteral("\\d+"));
    QVector<ProblemGroup> groups;
    // Holds positions in groups and not pointers, because appending may move the elements.
    QHash<QString, int> byPattern;
    for (const QString& problem : problems) {
        QString pattern = problem;
        pattern.replace(number, QStringLiteral("N"));
        auto at = byPattern.find(pattern);
        if (at == byPattern.end()) {
            at = byPattern.insert(pattern, groups.size());
            // The count starts at 0, since the common path below adds 1 for the first problem as
            // well.
            groups.append({problem, pattern, 0, {}});
        }
        ProblemGroup& group = groups[at.value()];
        ++group.count;
        // Just the first number is collected: "On tree page 812 cell 3" adds 812, and the cell
        // number is lost once the problems are grouped.
        const QRegularExpressionMatch first = number.match(problem);
        if (first.hasMatch()) group.numbers.append(first.captured(0).toLongLong());
    }
    return groups;
}

// The pages of each table's b-tree, read below SQLite, to name the table of an integrity finding
// ("On tree page 812 cell 3: ...") and every table with a page that cannot be read. The store's
// connection must be closed (see PageReader.h).
void tablesOfDamagedPages(const QString& path, const QString& passphrase, const QVector<SchemaEntry>& schema,
                          const QStringList& findings, QStringList& damagedTables) {
    PageFile::Status status = PageFile::Status::Ok;
    const std::unique_ptr<PageFile> file = PageFile::open(path, passphrase, status);
    // If the file cannot be opened this way, the list keeps what findDamage put there.
    if (!file) return;
    BtreeReader pages(*file);
    pages.survey();
    static const QRegularExpression pageNumber(QStringLiteral("(?:[Pp]age|tree page) (\\d+)"));
    // Page numbers from all findings together. One finding may name several pages, hence the
    // global match.
    QSet<quint32> named;
    for (const QString& finding : findings) {
        QRegularExpressionMatchIterator it = pageNumber.globalMatch(finding);
        while (it.hasNext()) named.insert(it.next().captured(1).toUInt());
    }
    // Pages visited before the current table's walk. A page in now but not in before was first
    // reached by this walk, so a finding on it belongs to this table.
    QSet<quint32> before;
    for (const SchemaEntry& entry : schema) {
        // A root page of 0 means that the entry has no b-tree of its own, as with a virtual table.
        if (entry.type != QLatin1String("table") || entry.rootPage == 0) continue;
        // The rows themselves do not matter here; a walk that returns anything but an empty result
        // marks the table as damaged.
        bool damaged = !pages.walk(entry.rootPage, [](const PageRow&) { return true; }).isEmpty();
        const QSet<quint32>& now = pages.visited();
        for (quint32 page : now)
            if (!before.contains(page) && named.contains(page)) damaged = true;
        before = now;
        // findDamage may have named the table already, so it is added only once.
        if (damaged && !damagedTables.contains(entry.name)) damagedTables << entry.name;
    }
}

}  // namespace

// Opens the store, runs the integrity check, locates damage if there is any, compares with the
// reference and reports. Returns ExitOk only without a single problem, ExitCannotOpen if the store
// does not open, and ExitFailed for problems and also when no reference could be made.
// findingLimit bounds the integrity findings, not the schema problems.
int checkStore(const Context& context, QString* summary, int findingLimit) {
    // With summary, nothing is printed: the first line of the report goes there.
    const bool quiet = summary != nullptr;
    // The two lambdas hide the Kivdb functions of the same name, so all output below passes
    // through them. Only the first line reaches the summary, because it is filled while still
    // empty; the caller has to pass an empty string.
    auto printLine = [&](const QString& line) {
        if (summary && summary->isEmpty()) *summary = line;
        if (!quiet) Kivdb::printLine(line);
    };
    auto printError = [&](const QString& line) {
        if (summary && summary->isEmpty()) *summary = line;
        if (!quiet) Kivdb::printError(line);
    };
    const QString path = context.storePath();
    // The log is read before any connection to the store opens (see PageReader.h).
    const WalState wal = readWal(KivEngine::StoreFiles::walPath(path));
    QString error;
    std::unique_ptr<StoreFile> store = StoreFile::open(path, context.passphrase, error);
    // These two messages already name the cause. Any other error is replaced by a text worked out
    // from the file and the passphrase.
    if (!store && !error.contains(QLatin1String("is not a store")) &&
        !error.contains(QLatin1String("no store at")))
        error = unopenableMessage(path, context.passphrase);
    if (!store) {
        // With JSON the object goes out first and the plain error still follows through
        // printError. In quiet mode only the error is used, as the summary.
        if (context.json && !quiet)
            printLine(QString::fromUtf8(JsonObject()
                                            .add("path", path)
                                            .add("sound", false)
                                            .add("openable", false)
                                            .add("error", error)
                                            .add("exit", static_cast<int>(ExitCannotOpen))
                                            .text()));
        printError(error);
        return ExitCannotOpen;
    }

    QStringList problems;
    QStringList damagedTables, damagedIndexes;
    int integrityFindings = 0;
    {
        KivSQLite::KivSqlQuery query(store->connection());
        const bool ran = query.exec(QStringLiteral("PRAGMA integrity_check(%1)").arg(findingLimit));
        for (bool row = ran && query.hasRow(); row; row = query.getNextRow()) {
            // A row may hold several findings, one a line.
            for (const QString& line : query.value(0).toString().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                if (line != QLatin1String("ok") && !line.startsWith(QLatin1String("*** in database"))) {
                    // Counts the findings alone, not the other problems, so that reaching the
                    // limit can be recognised below.
                    ++integrityFindings;
                    problems << QStringLiteral("integrity: %1").arg(line);
                    const QString index = indexNamedIn(line);
                    if (!index.isEmpty() && !damagedIndexes.contains(index)) damagedIndexes << index;
                }
        }
        // The check itself can break off, even after some findings. That is a problem of its own
        // and is not counted as a finding.
        if (!ran || !query.lastError().isEmpty())
            problems << QStringLiteral(
                            "integrity: the check could not read the whole file: %1 (a damaged page, or "
                            "one changed without the key)")
                            .arg(query.lastError());
    }

    // Reading every table and index whole is slow, so it is done only when the integrity check has
    // reported something.
    if (!problems.isEmpty()) {
        QStringList tables, indexes;
        findDamage(store->connection()->handle(), *store, tables, indexes);
        damagedTables = tables;
        for (const QString& index : indexes)
            if (!damagedIndexes.contains(index)) damagedIndexes << index;
    }

    // Declared before the reference store, so it is destroyed after it: the store is closed before
    // its directory is removed.
    QTemporaryDir referenceDir;
    std::unique_ptr<StoreFile> reference;
    if (referenceDir.isValid())
        reference = createReference(context, referenceDir, error);
    else
        error = QStringLiteral("no temporary directory");
    // Without a reference there is no verdict, so this returns ExitFailed and the problems found
    // so far are not printed.
    if (!reference) {
        printError(QStringLiteral("cannot create the reference store to compare with: %1").arg(error));
        if (!quiet) reportEngineLog();
        return ExitFailed;
    }
    compareSchema(*store, *reference, problems);
    compareTableVersions(*store, *reference, problems);
    // Drops what the engine logged while the reference was made; it says nothing about the store
    // being checked.
    clearEngineLog();
    if (const QString lost = lostChangesText(wal); !lost.isEmpty())
        problems << QStringLiteral("log: ") + lost;
    // The schema is copied while the connection is open, because the page reader needs the list
    // but also needs the connection closed.
    const QVector<SchemaEntry> schema = store->schema();
    store->close();
    if (!problems.isEmpty()) tablesOfDamagedPages(path, context.passphrase, schema, problems, damagedTables);
    const bool capped = integrityFindings >= findingLimit;
    const QVector<ProblemGroup> groups = groupProblems(problems);

    // JSON carries the full list of problems next to the groups; the text form prints groups only.
    // The exit code is the same for both.
    if (context.json && !quiet) {
        QVector<QByteArray> items, tableItems, indexItems, groupItems;
        for (const ProblemGroup& group : groups)
            groupItems.append(JsonObject().add("problem", group.line()).add("count", group.count).text());
        for (const QString& problem : problems) items.append(jsonString(problem));
        for (const QString& table : damagedTables) tableItems.append(jsonString(table));
        for (const QString& index : damagedIndexes) indexItems.append(jsonString(index));
        printLine(QString::fromUtf8(JsonObject()
                                        .add("path", path)
                                        .add("sound", problems.isEmpty())
                                        .add("openable", true)
                                        .add("problemCount", static_cast<qint64>(problems.size()))
                                        .add("problemsCapped", capped)
                                        .addRaw("problemGroups", jsonArray(groupItems))
                                        .addRaw("damagedTables", jsonArray(tableItems))
                                        .addRaw("damagedIndexes", jsonArray(indexItems))
                                        .addRaw("problems", jsonArray(items))
                                        .text()));
    } else if (problems.isEmpty()) {
        printLine(
            QStringLiteral("%1: sound (integrity check ok; tables, indexes and table versions as the engine "
                           "creates them)")
                .arg(path));
    } else {
        // With 3 problems in 2 groups this reads "NOT sound, 3 problems of 2 kinds"; the kinds are
        // left out when each problem is its own group.
        printLine(QStringLiteral("%1: NOT sound, %2%3 problem%4%5")
                      .arg(path, capped ? QStringLiteral("at least ") : QString(),
                           QString::number(problems.size()),
                           problems.size() == 1 ? QString() : QStringLiteral("s"),
                           groups.size() < problems.size() ? QStringLiteral(" of %1 kinds").arg(groups.size())
                                                           : QString()));
        if (capped)
            printLine(QStringLiteral("  the integrity check stops at %1 findings: there may be more")
                          .arg(findingLimit));
        // "none" is possible in a store that is not sound, for example when only a column or a
        // table version differs.
        printLine(QStringLiteral("  tables that cannot be read whole: %1")
                      .arg(damagedTables.isEmpty() ? QStringLiteral("none")
                                                   : damagedTables.join(QStringLiteral(", "))));
        printLine(QStringLiteral("  damaged indexes: %1")
                      .arg(damagedIndexes.isEmpty() ? QStringLiteral("none")
                                                    : damagedIndexes.join(QStringLiteral(", "))));
        // Salvage is suggested only for damage; a store that merely differs from the reference has
        // no unreadable rows to leave behind.
        if (!damagedTables.isEmpty() || !damagedIndexes.isEmpty())
            printLine(QStringLiteral(
                "  kivdb salvage --out DIR makes a new store of every row that can still be read"));
        if (groups.size() > kShownProblems)
            printLine(QStringLiteral("  the first %1 of %2 kinds of problem (all of them with --json):")
                          .arg(kShownProblems)
                          .arg(groups.size()));
        for (int i = 0; i < groups.size() && i < kShownProblems; ++i)
            printLine(QStringLiteral("  ") + groups[i].line());
    }
    return problems.isEmpty() ? ExitOk : ExitFailed;
}

int runCheck(Context& context) {
    quint64 limit = kIntegrityFindingLimit;
    QString error;
    // The constant serves as both default and maximum, so --max-findings can only lower the limit,
    // down to 1. At 0 even a store without findings would count as capped.
    if (!context.args.number(QStringLiteral("max-findings"), kIntegrityFindingLimit, 1,
                             kIntegrityFindingLimit, limit, error)) {
        printError(error);
        return ExitUsage;
    }
    // A status other than 0 ends the command here and becomes its exit code, before the store is
    // looked at.
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    return checkStore(context, nullptr, static_cast<int>(limit));
}

}  // namespace Kivdb
