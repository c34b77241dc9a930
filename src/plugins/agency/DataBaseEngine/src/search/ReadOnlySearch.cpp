/*
 * Answers a message search from a store and an optional index, after working out which store rows
 * the index still describes correctly. measure() walks the whole store and compares each row's
 * fingerprint with the index's entry, which yields the uncovered id ranges and the zones. gather()
 * then joins index hits with hits read from those ranges, or reads the store alone. The Coverage
 * passed between them is shared state: gather() rewrites it when the index fails, so later calls
 * skip the index. Measuring and searching have to happen inside the same pair of snapshots, or the
 * ranges may no longer fit the rows.
 */
#include "ReadOnlySearch.h"

#include <QDebug>

#include "SearchStatements.h"
#include "connection/ClusterIDColumns.h"
#include "connection/StoreOperation.h"

namespace KivEngine {
namespace ReadOnlySearch {

namespace {

const char kFailure[] = "read-only search: ";

constexpr int kChunk = 5000;      // store rows per statement of the coverage walk
constexpr qint64 kRangeGap = 16;  // uncovered ids this close are read in one range

// One read transaction on a connection for the life of the object, so that every statement sees
// one snapshot.
class Snapshot {
public:
    explicit Snapshot(const Connection& connection) : m_connection(connection) {
        // SQLite's plain BEGIN is deferred: the snapshot is fixed by the first read after it, not
        // here. A null connection, such as a missing index, leaves m_open false, so no COMMIT is
        // sent.
        if (m_connection) m_open = KivSQLite::KivSqlQuery(m_connection).exec(QStringLiteral("BEGIN"));
    }
    ~Snapshot() {
        if (m_open) KivSQLite::KivSqlQuery(m_connection).exec(QStringLiteral("COMMIT"));
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

private:
    Connection m_connection;
    bool m_open = false;
};

// Ids have to arrive in ascending order. After 5, an id of 20 stretches the range to 5-20, and 40
// then starts a new one. A range can thus take in covered rows too; gather() skips the whole range
// in the index and reads it from the store, so such a row is neither lost nor found twice.
void addUncovered(SearchQuery::IdRanges& ranges, qint64 id) {
    if (!ranges.empty() && id - ranges.back().second <= kRangeGap)
        ranges.back().second = id;
    else
        ranges.emplace_back(id, id);
}

// The index's layout, or a reason it cannot be used.
QString indexProblem(const Connection& index) {
    if (!index) return QStringLiteral("no search index");
    StoreOperation op(index, KIV_CALL_SITE);
    op.setFailureLog(QtInfoMsg, kFailure);
    int format = -1;
    if (!op.read(
            SearchSql::kReadFormat, [](auto&) {}, [&](auto& q) { format = q.intValue(0); }))
        return QStringLiteral("the search index cannot be read: %1").arg(op.query().lastError());
    // Tested before the general mismatch below, so that an unfinished build is reported as such
    // and not as another layout.
    if (format == SearchSql::kBuildingFormat || format == SearchSql::kStoppedFormat)
        return QStringLiteral("the search index is being built from nothing (or such a build did not end)");
    if (format != SearchSql::kFormat)
        return QStringLiteral("the search index is of another layout (%1, this build reads %2)")
            .arg(format)
            .arg(SearchSql::kFormat);
    // An empty string means the index can be used; measure() tests for just that.
    return QString();
}

Coverage measure(const Connection& store, const Connection& index) {
    Coverage coverage;
    coverage.indexProblem = indexProblem(index);
    const bool withIndex = coverage.indexProblem.isEmpty();
    StoreOperation rows(store, KIV_CALL_SITE);
    rows.setFailureLog(QtInfoMsg, kFailure);
    // Null means that no index takes part, either from the start or since a read of it failed; the
    // walk then goes on only for the message count and the zones.
    std::unique_ptr<StoreOperation> states;
    if (withIndex) {
        states = std::make_unique<StoreOperation>(index, KIV_CALL_SITE);
        states->setFailureLog(QtInfoMsg, kFailure);
    }
    // The merge of the engine's walk: every row against its entry, a slice of local ids at a time.
    qint64 after = 0;
    for (bool more = true; more;) {
        struct Row {
            qint64 localID;
            qint64 fingerprint;
        };
        std::vector<Row> slice;
        // A failed store read drops all figures gathered so far and returns a default Coverage,
        // whose readable is false.
        if (!rows.read(
                SearchSql::kIndexedRows,
                [&](auto& q) {
                    q.bindValue(QStringLiteral(":after"), quint64(after));
                    q.bindValue(QStringLiteral(":limit"), kChunk);
                },
                [&](auto& q) {
                    // As the row mapping reads them (ChatMsgRow), as a search compares them.
                    SearchZones::add(coverage.zones, q.longLongValue(0),
                                     static_cast<quint64>(q.longLongValue(7)),
                                     static_cast<int>(q.uIntValue(8)));
                    const ClusterID conversation = readClusterID(q, 1, 2);
                    // The fingerprint is built from the conversation, this flag and the text, so a
                    // change in one of them is meant to show as a stale entry.
                    const bool shown = SearchText::isShown(q.boolValue(4), q.boolValue(5), q.intValue(3));
                    slice.push_back(
                        {q.longLongValue(0),
                         withIndex ? SearchText::fingerprint(conversation, shown, q.stringValue(6)) : 0});
                }))
            return Coverage();
        // A full slice may have more rows behind it. A store of exactly 5000 rows takes a second
        // read, which comes back empty and ends the loop before slice.back() is used.
        more = static_cast<int>(slice.size()) == kChunk;
        coverage.messages += static_cast<qint64>(slice.size());
        if (slice.empty()) break;
        // The index is asked for the same stretch of ids as the slice, above after and up to this
        // one, so the two lists can be merged.
        const qint64 upTo = slice.back().localID;
        std::vector<std::pair<qint64, qint64>> entries;
        if (states && !states->read(
                          SearchSql::kStatesIn,
                          [&](auto& q) {
                              q.bindValue(QStringLiteral(":after"), quint64(after));
                              q.bindValue(QStringLiteral(":upTo"), quint64(upTo));
                          },
                          [&](auto& q) { entries.emplace_back(q.longLongValue(0), q.longLongValue(1)); })) {
            // An index that fails halfway is not used at all: the store answers alone.
            coverage.indexProblem =
                QStringLiteral("the search index cannot be read: %1").arg(states->query().lastError());
            states.reset();
            coverage.covered = 0;
            coverage.uncovered.clear();
        }
        // Both lists ascend, so one pass is enough. With rows 3, 5, 8 and entries 3, 4, 8, entry 4
        // has no row and is passed over, row 5 has no entry and is uncovered, and 3 and 8 count as
        // covered if their fingerprints agree.
        auto entry = entries.begin();
        for (const Row& row : slice) {
            while (entry != entries.end() && entry->first < row.localID) ++entry;
            const bool current = states && entry != entries.end() && entry->first == row.localID &&
                                 entry->second == row.fingerprint;
            if (current)
                ++coverage.covered;
            else if (states)
                addUncovered(coverage.uncovered, row.localID);
        }
        after = upTo;
    }
    coverage.readable = true;
    coverage.indexUsable = states != nullptr;
    if (!coverage.indexUsable) coverage.covered = 0;
    return coverage;
}

// The hits of query: from the index for the covered rows and the store for the others, or from the
// store alone.
bool gather(const Connection& store, const Connection& index, const SearchQuery::Query& query,
            Coverage& coverage, std::vector<SearchQuery::Found>& out) {
    out.clear();
    if (query.empty()) return true;
    if (coverage.indexUsable) {
        StoreOperation read(store, KIV_CALL_SITE);
        read.setFailureLog(QtInfoMsg, kFailure);
        const auto skip = [&](qint64 id) { return SearchQuery::inRanges(coverage.uncovered, id); };
        SearchQuery::IndexFailure failed;
        if (SearchQuery::fromIndex(index, query, read, skip, SearchZones::passOver(coverage.zones, query),
                                   out, nullptr, failed))
            return SearchQuery::fromRanges(query, coverage.uncovered, read, out);
        if (!failed.failed) return false;  // the store's read failed
        // The index failed: the store answers alone, and the coverage says so.
        coverage.indexProblem = QStringLiteral("the search index cannot be read: %1").arg(failed.error);
        coverage.indexUsable = false;
        coverage.covered = 0;
        coverage.uncovered.clear();
        // fromStore() appends to out and counts what is already there towards the limit, so hits
        // left from the index would appear twice.
        out.clear();
    }
    return SearchQuery::fromStore(query, store, out);
}

}  // namespace

bool hasTerms(const QString& text) {
    return !SearchText::terms(text).empty();
}

Coverage coverage(const Connection& store, const Connection& index) {
    Snapshot storeSnapshot(store);
    Snapshot indexSnapshot(index);
    return measure(store, index);
}

bool search(const Connection& store, const Connection& index, const ChatMsgSearchQuery& query,
            ChatMsgSearchResult& result, Coverage& coverage) {
    // Cleared first and filled only after every read has succeeded, so a false return leaves an
    // empty result.
    result = ChatMsgSearchResult();
    Snapshot storeSnapshot(store);
    Snapshot indexSnapshot(index);
    coverage = measure(store, index);
    if (!coverage.readable) return false;
    const SearchQuery::Query page = SearchQuery::Query::pageOf(query);
    // Holds up to one hit more than the page: with a limit of 20, a 21st makes fillPage() set more
    // and is then dropped.
    std::vector<SearchQuery::Found> found;
    if (!gather(store, index, page, coverage, found)) return false;
    // Stays -1 when the caller did not ask for a count, which keeps it apart from a count of 0.
    qint64 total = -1;
    if (query.countAll) {
        std::vector<SearchQuery::Found> all;
        // The counting query drops the page's upper bound and limit and keeps no records, so the
        // total is the same for every page of a search on an unchanged store. If the index failed
        // during the first gather(), coverage already says so and this one goes straight to the
        // store.
        if (!gather(store, index, page.counting(), coverage, all)) return false;
        total = static_cast<qint64>(all.size());
    }
    SearchQuery::fillPage(page, found, result);
    result.total = total;
    return true;
}

}  // namespace ReadOnlySearch
}  // namespace KivEngine
