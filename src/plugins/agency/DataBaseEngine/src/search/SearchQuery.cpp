#include "SearchQuery.h"

#include <algorithm>
#include <iterator>

#include "QueryPlan.h"
#include "SearchStatements.h"
#include "connection/ClusterIDColumns.h"
#include "connection/StoreOperation.h"
#include "stores/ChatMsgRow.h"

namespace KivEngine {
namespace SearchQuery {

namespace {

constexpr int kStoreChunk = 2000;  // rows per statement of a search that reads the store
constexpr qint64 kDenseGap = 4;    // candidates this close are read as one range of rows
constexpr size_t kDenseRun = 16;   // from this many candidates in such a run
// A narrow span of ids far below the newest is answered from its rows in the store, not from the
// index: the index decodes a term's list from its newest id down to the span (for a term in every
// message, down to the middle of 1.3 million, 28 ms: some 40 ns an id), where reading the rows costs
// about two microseconds each, whatever the term: as much as decoding some kListPerRow ids. Spans
// at most kDirectIds wide together (those passed over not counted) are read so per search, so that a
// rare term (quick from the index anywhere) beside scattered spans pays a few milliseconds at most.
// A wider span far below the newest has its newest kProbeRows rows read so first (once per search):
// where the term is common and the range holds hits, they are found there, and the index is asked
// only for the rest of the span when they are not enough.
constexpr qint64 kDirectIds = 2048;
constexpr qint64 kProbeRows = 1024;
constexpr qint64 kListPerRow = 48;

// The columns of SearchSql::kCandidateRow and the store reads of a search, by position.
enum Column { cLocalID, cClusterID, cClusterType, cType, cIsDeleted, cIsUndone, cContent, cTalkerUID, cTime };

// Whether the current row of a statement that selects those columns is a hit of query.
bool rowIsHit(const Query& query, const KivSQLite::KivSqlQuery& q) {
    const ClusterID conversation = readClusterID(q, cClusterID, cClusterType);
    // As the row mapping reads them (ChatMsgRow), so that a row and its record agree.
    const quint64 talker = static_cast<quint64>(q.longLongValue(cTalkerUID));
    const int time = static_cast<int>(q.uIntValue(cTime));
    return query.admits(conversation, talker, q.intValue(cType), time, q.boolValue(cIsDeleted),
                        q.boolValue(cIsUndone)) &&
           SearchText::matches(query.terms, q.stringValue(cContent));
}

size_t wantedFor(int limit) {
    return limit < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(limit);
}

qint64 belowFor(quint64 beforeLocalID) {
    if (beforeLocalID != 0 && beforeLocalID <= quint64(std::numeric_limits<qint64>::max()))
        return static_cast<qint64>(beforeLocalID);
    return std::numeric_limits<qint64>::max();
}

}  // namespace

Query Query::textOnly(const QString& text, int limit, const ClusterID* conversation, quint64 beforeLocalID) {
    Query query;
    query.terms = SearchText::terms(text);
    if (conversation) query.conversation = *conversation;
    query.below = belowFor(beforeLocalID);
    query.wanted = wantedFor(limit);
    return query;
}

Query Query::pageOf(const ChatMsgSearchQuery& search) {
    Query query;
    query.terms = SearchText::terms(search.text);
    query.conversation = search.conversation;
    query.talkerUID = search.talkerUID;
    query.fromTime = search.fromTime;
    query.toTime = search.toTime;
    for (ChatMsgType type : search.types) query.types.push_back(static_cast<int>(type));
    std::sort(query.types.begin(), query.types.end());
    query.below = belowFor(search.beforeLocalID);
    query.page = true;
    query.limit = wantedFor(search.limit);
    // One more than the page: found, it says that more hits exist, and is not handed back.
    query.wanted = query.limit == std::numeric_limits<size_t>::max() ? query.limit : query.limit + 1;
    return query;
}

Query Query::counting() const {
    Query query = *this;
    query.below = std::numeric_limits<qint64>::max();
    query.wanted = std::numeric_limits<size_t>::max();
    query.keepRecords = false;
    query.page = false;
    return query;
}

bool Query::admits(const ClusterID& rowConversation, quint64 rowTalker, int type, qint64 time, bool isDeleted,
                   bool isUndone) const {
    if (!SearchText::isShown(isDeleted, isUndone, type)) return false;
    if (conversation && rowConversation != *conversation) return false;
    if (talkerUID && rowTalker != *talkerUID) return false;
    if (fromTime && time < *fromTime) return false;
    if (toTime && time > *toTime) return false;
    return types.empty() || std::binary_search(types.begin(), types.end(), type);
}

bool Query::accepts(const ChatMsg& msg) const {
    return admits(msg.clusterID(), msg.talkerUID(), static_cast<int>(msg.type()), msg.time(), msg.isDeleted(),
                  msg.isUndone()) &&
           SearchText::matches(terms, msg.content());
}

bool Query::check(StoreOperation& read, qint64 id, std::vector<Found>& out, std::vector<qint64>* gone) const {
    const auto bindId = [id](auto& q) { q.bindValue(QStringLiteral(":localID"), quint64(id)); };
    // The columns a hit depends on first: most candidates a filter turns down are never read whole.
    bool stored = false;
    bool hit = false;
    if (!read.read(SearchSql::kCandidateRow, bindId, [&](auto& q) {
            stored = true;
            hit = rowIsHit(*this, q);
        }))
        return false;
    if (!stored) {
        if (gone) gone->push_back(id);
        return true;
    }
    if (!hit) return true;
    if (!keepRecords) {
        out.push_back({id, nullptr});
        return true;
    }
    // Read again whole, and checked again: the row may have changed since.
    std::shared_ptr<ChatMsg> msg;
    if (!read.read(SearchSql::kMessage, bindId, [&](auto& q) { msg = ChatMsgRow::read(q); })) return false;
    if (msg && accepts(*msg)) out.push_back({id, std::move(msg)});
    return true;
}

bool Query::checkAll(StoreOperation& read, const std::vector<qint64>& ids,
                     const std::function<bool(qint64)>& skip, std::vector<Found>& out,
                     std::vector<qint64>* gone) const {
    for (size_t i = 0; i < ids.size() && out.size() < wanted;) {
        size_t end = i + 1;
        while (end < ids.size() && ids[end - 1] - ids[end] <= kDenseGap) ++end;
        if (end - i < kDenseRun) {
            for (; i < end && out.size() < wanted; ++i)
                if (!skip(ids[i]) && !check(read, ids[i], out, gone)) return false;
            continue;
        }
        // The run's rows in one statement, newest first, then the hits read whole.
        std::vector<qint64> hits;
        size_t next = i;  // the next candidate of the run the rows have not reached
        const auto passed = [&](qint64 below) {
            for (; next < end && ids[next] > below; ++next)
                if (gone && !skip(ids[next])) gone->push_back(ids[next]);
        };
        if (!read.read(
                SearchSql::kRangeNewestFirst,
                [&](auto& q) {
                    q.bindValue(QStringLiteral(":from"), quint64(ids[end - 1]));
                    q.bindValue(QStringLiteral(":to"), quint64(ids[i]));
                    q.bindValue(QStringLiteral(":limit"), static_cast<int>(ids[i] - ids[end - 1] + 1));
                },
                [&](auto& q) {
                    const qint64 id = q.longLongValue(cLocalID);
                    passed(id);
                    if (next < end && ids[next] == id) {
                        ++next;
                        if (!skip(id) && rowIsHit(*this, q)) hits.push_back(id);
                    }
                }))
            return false;
        passed(std::numeric_limits<qint64>::min());
        for (qint64 id : hits) {
            if (out.size() >= wanted) break;
            if (!keepRecords) {
                out.push_back({id, nullptr});
            } else if (!check(read, id, out, gone)) {
                return false;
            }
        }
        i = end;
    }
    return true;
}

QStringList Query::indexTokens() const {
    QStringList tokens = SearchText::matchTokens(terms, QStringLiteral("body"));
    if (conversation) tokens << QStringLiteral("conv:") + SearchText::conversationToken(*conversation);
    return QueryPlan::boundedTokens(tokens, conversation.has_value());
}

bool inRanges(const IdRanges& ranges, qint64 id) {
    auto r = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(id, id),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
    return r != ranges.begin() && std::prev(r)->second >= id;
}

IdRanges spansBetween(const IdRanges& passOver, qint64 below) {
    IdRanges spans;
    qint64 next = 0;
    for (const auto& run : passOver) {
        if (run.first >= below) break;
        if (run.first > next) spans.emplace_back(next, run.first - 1);
        next = std::max(next, run.second + 1);
    }
    if (next < below) spans.emplace_back(next, below - 1);
    if (spans.size() <= kMostSpans) return spans;
    std::vector<qint64> gaps;
    for (size_t i = 1; i < spans.size(); ++i) gaps.push_back(spans[i].first - spans[i - 1].second);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(spans.size() - kMostSpans),
                     gaps.end());
    const qint64 join = gaps[spans.size() - kMostSpans];  // gaps up to this one are joined
    IdRanges joined{spans.front()};
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first - joined.back().second <= join)
            joined.back().second = spans[i].second;
        else
            joined.push_back(spans[i]);
    }
    return joined;
}

namespace {

// fromIndex() for the candidates in [from, below).
bool fromSpan(const Connection& index, const Query& query, const QStringList& tokens, qint64 below,
              qint64 from, StoreOperation& read, const std::function<bool(qint64)>& skip,
              std::vector<Found>& out, std::vector<qint64>* gone, IndexFailure& failed) {
    if (tokens.size() > 1) {
        QueryPlan::Intersection intersection(index, tokens, below, from);
        for (bool more = true; more && out.size() < query.wanted;) {
            qint64 id = 0;
            switch (intersection.next(id)) {
                case QueryPlan::Intersection::Found:
                    if (!skip(id) && !query.check(read, id, out, gone)) return false;
                    break;
                case QueryPlan::Intersection::End:
                    return true;  // every candidate has been looked at
                case QueryPlan::Intersection::Stopped:
                    below = intersection.resumeBelow();
                    more = false;
                    break;
                case QueryPlan::Intersection::Failed:
                    failed.note(*intersection.failedQuery());
                    return false;
            }
        }
    }
    // A filter the index does not hold turns down most candidates: they are asked for in the largest
    // batches from the first, since every statement on a token reads its list anew.
    const bool filtered = query.talkerUID || query.fromTime || query.toTime || !query.types.empty();
    const int limit = filtered || query.wanted > size_t(std::numeric_limits<int>::max())
                          ? -1
                          : static_cast<int>(query.wanted - std::min(query.wanted, out.size()));
    QueryPlan::Candidates candidates(index, tokens.join(QLatin1Char(' ')), below, limit, from);
    std::vector<qint64> ids;
    while (out.size() < query.wanted) {
        if (!candidates.next(ids)) {
            failed.note(candidates.query());
            return false;
        }
        if (ids.empty()) break;
        if (!query.checkAll(read, ids, skip, out, gone)) return false;
    }
    return true;
}

// The parts of span (ascending) that passOver leaves.
IdRanges openParts(const IdRanges& passOver, const std::pair<qint64, qint64>& span) {
    IdRanges parts;
    qint64 next = span.first;
    for (const auto& run : passOver) {
        if (run.second < next) continue;
        if (run.first > span.second) break;
        if (run.first > next) parts.emplace_back(next, run.first - 1);
        next = run.second + 1;
        if (next > span.second) break;
    }
    if (next <= span.second) parts.emplace_back(next, span.second);
    return parts;
}

qint64 widthOf(const IdRanges& parts) {
    qint64 width = 0;
    for (const auto& part : parts) width += part.second - part.first + 1;
    return width;
}

// fromIndex() for the ids of parts (ascending ranges), read from the store newest first, a slice at a
// time; each row gets the check every candidate gets. Ids for which skip(id) is true are left out.
// At most maxRows rows are read (negative: all): rest is then the local id of the last one read (the
// ids below it are left), else 0.
bool fromRows(const Query& query, const IdRanges& parts, StoreOperation& read,
              const std::function<bool(qint64)>& skip, std::vector<Found>& out, qint64 maxRows,
              qint64& rest) {
    rest = 0;
    std::vector<qint64> hits;
    qint64 left = maxRows < 0 ? std::numeric_limits<qint64>::max() : maxRows;
    for (auto part = parts.rbegin(); part != parts.rend() && out.size() < query.wanted; ++part) {
        qint64 to = part->second;
        while (to >= part->first && out.size() < query.wanted) {
            if (left == 0) {
                rest = to + 1;
                return true;
            }
            hits.clear();
            int rows = 0;
            const int slice = static_cast<int>(std::min<qint64>(kStoreChunk, left));
            if (!read.read(
                    SearchSql::kRangeNewestFirst,
                    [&](auto& q) {
                        q.bindValue(QStringLiteral(":from"), quint64(part->first));
                        q.bindValue(QStringLiteral(":to"), quint64(to));
                        q.bindValue(QStringLiteral(":limit"), slice);
                    },
                    [&](auto& q) {
                        ++rows;
                        const qint64 id = q.longLongValue(cLocalID);
                        to = id - 1;
                        if (!skip(id) && rowIsHit(query, q)) hits.push_back(id);
                    }))
                return false;
            left -= rows;
            for (qint64 id : hits) {
                if (out.size() >= query.wanted) break;
                if (!query.keepRecords) {
                    out.push_back({id, nullptr});
                } else if (!query.check(read, id, out, nullptr)) {
                    return false;
                }
            }
            if (rows < slice) break;
        }
    }
    return true;
}

}  // namespace

bool fromIndex(const Connection& index, const Query& query, StoreOperation& read,
               const std::function<bool(qint64)>& skip, const IdRanges& passOver, std::vector<Found>& out,
               std::vector<qint64>* gone, IndexFailure& failed) {
    failed = IndexFailure();
    const QStringList tokens = query.indexTokens();
    // Ids whose block holds no row that passes the filters are never read; where they are many in a
    // row the index is not asked for them at all.
    const auto unread = [&](qint64 id) { return inRanges(passOver, id) || skip(id); };
    const IdRanges spans = spansBetween(passOver, query.below);
    qint64 directLeft = kDirectIds;
    bool probed = false;
    std::optional<qint64> newest;  // the store's highest local id, read when first needed
    const auto farBelowNewest = [&](qint64 last, qint64 width) {
        // In one conversation the index walks its token's list beside the term's, and the rows of a
        // span are mostly other conversations': the index answers.
        if (query.conversation) return false;
        // A span open to the top (no beforeLocalID) needs no read to tell.
        if (last > std::numeric_limits<qint64>::max() - kListPerRow * width) return false;
        if (!newest) {
            newest = 0;
            if (!read.read(
                    SearchSql::kNewestLocalID, [](auto&) {}, [&](auto& q) { newest = q.longLongValue(0); }))
                return false;  // then asked of the index
        }
        return *newest - last > kListPerRow * width;
    };
    for (auto span = spans.rbegin(); span != spans.rend() && out.size() < query.wanted; ++span) {
        // A narrow span (a short time range in a long history, the oldest pages) is read from its rows.
        const IdRanges parts = openParts(passOver, *span);
        const qint64 width = widthOf(parts);
        qint64 below = span->second + 1;  // the index is asked for the ids of the span below this
        qint64 rest = 0;
        if (width <= directLeft && farBelowNewest(span->second, width)) {
            directLeft -= width;
            if (!fromRows(query, parts, read, skip, out, -1, rest)) return false;
            continue;
        }
        if (!probed && farBelowNewest(span->second, kProbeRows)) {
            probed = true;
            if (!fromRows(query, parts, read, skip, out, kProbeRows, rest)) return false;
            if (rest == 0 || out.size() >= query.wanted) continue;
            below = rest;
        }
        if (!fromSpan(index, query, tokens, below, span->first, read, unread, out, gone, failed))
            return false;
    }
    return true;
}

bool fromRanges(const Query& query, const IdRanges& ranges, StoreOperation& read, std::vector<Found>& out) {
    // Newest first, and only until the limit is reached: an older row cannot come before that many
    // newer ones.
    std::vector<qint64> matched;
    for (auto range = ranges.rbegin(); range != ranges.rend() && matched.size() < query.wanted; ++range) {
        qint64 to = std::min(range->second, query.below - 1);
        while (to >= range->first && matched.size() < query.wanted) {
            int rows = 0;
            const bool ok = read.read(
                SearchSql::kRangeNewestFirst,
                [&](auto& q) {
                    q.bindValue(QStringLiteral(":from"), quint64(range->first));
                    q.bindValue(QStringLiteral(":to"), quint64(to));
                    q.bindValue(QStringLiteral(":limit"), kStoreChunk);
                },
                [&](auto& q) {
                    ++rows;
                    to = q.longLongValue(cLocalID) - 1;
                    if (matched.size() < query.wanted && rowIsHit(query, q))
                        matched.push_back(q.longLongValue(cLocalID));
                });
            if (!ok) return false;
            if (rows < kStoreChunk) break;
        }
    }
    if (matched.empty()) return true;
    std::sort(matched.begin(), matched.end(), std::greater<qint64>());
    std::vector<Found> found;
    for (qint64 id : matched) {
        if (found.size() >= query.wanted) break;
        if (!query.keepRecords) {
            found.push_back({id, nullptr});
        } else if (!query.check(read, id, found, nullptr)) {
            return false;
        }
    }
    std::vector<Found> merged;
    merged.reserve(out.size() + found.size());
    std::merge(out.begin(), out.end(), found.begin(), found.end(), std::back_inserter(merged),
               [](const Found& a, const Found& b) { return a.localID > b.localID; });
    if (merged.size() > query.wanted) merged.resize(query.wanted);
    out.swap(merged);
    return true;
}

bool fromStore(const Query& query, const Connection& store, std::vector<Found>& out) {
    StoreOperation scan(store, KIV_CALL_SITE);
    StoreOperation read(store, KIV_CALL_SITE);
    qint64 below = query.below;
    std::vector<qint64> ids;
    while (out.size() < query.wanted) {
        ids.clear();
        int rows = 0;
        const bool ok = scan.read(
            query.conversation ? SearchSql::kConversationRowsBelow : SearchSql::kRowsBelow,
            [&](auto& q) {
                q.bindValue(QStringLiteral(":before"), quint64(below));
                q.bindValue(QStringLiteral(":limit"), kStoreChunk);
                if (query.conversation) bindClusterID(q, *query.conversation);
            },
            [&](auto& q) {
                ++rows;
                below = q.longLongValue(cLocalID);
                if (rowIsHit(query, q)) ids.push_back(below);
            });
        if (!ok) return false;
        for (qint64 id : ids) {
            if (!query.keepRecords) {
                out.push_back({id, nullptr});
            } else if (!query.check(read, id, out, nullptr)) {
                return false;
            }
            if (out.size() >= query.wanted) break;
        }
        if (rows < kStoreChunk) break;
    }
    return true;
}

void fillPage(const Query& query, std::vector<Found>& found, ChatMsgSearchResult& result) {
    result.more = query.page && found.size() > query.limit;
    if (found.size() > query.limit) found.resize(query.limit);
    result.hits.clear();
    result.hits.reserve(found.size());
    for (Found& f : found) {
        ChatMsgSearchHit hit;
        for (const SearchText::TextRange& range :
             SearchText::matchedRanges(query.terms, f.message->content()))
            hit.highlights.push_back({range.start, range.length});
        hit.message = std::move(f.message);
        result.hits.push_back(std::move(hit));
    }
}

}  // namespace SearchQuery
}  // namespace KivEngine
