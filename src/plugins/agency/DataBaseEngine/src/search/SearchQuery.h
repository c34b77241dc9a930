// SearchQuery: one search as the query path runs it (its terms, its filters, how many hits it
// wants) and the three ways of answering it, shared by the engine's search (MessageSearch.h) and the
// read-only one (ReadOnlySearch.h): from the index's candidates, from ranges of the store's rows,
// and from the whole store. Every way checks each row with the rule (SearchText.h) and every filter
// before it counts as a hit, so what the index holds only decides how fast an answer comes.
//
// Hits are gathered newest first (by local id) into a vector of Found; a search wants one hit more
// than its page, so that the page can tell whether more exist without counting them. The functions
// here hold no state and take no lock: the caller's locks guard the connections it passes.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/ClusterID.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "SearchText.h"

namespace KivEngine {

class StoreOperation;

namespace SearchQuery {

using Connection = std::shared_ptr<SQLite::Database>;
// Ascending, not overlapping ranges of local ids, [first, last].
using IdRanges = std::vector<std::pair<qint64, qint64>>;

struct Found {
    qint64 localID = 0;
    std::shared_ptr<ChatMsg> message;  // null when the query only counts
};

struct Query {
    std::vector<SearchText::Term> terms;
    std::optional<ClusterID> conversation;
    std::optional<quint64> talkerUID;
    std::optional<qint64> fromTime;
    std::optional<qint64> toTime;
    std::vector<int> types;  // sorted; empty: any
    qint64 below = std::numeric_limits<qint64>::max();
    size_t wanted = 0;        // hits to gather (max: all)
    bool keepRecords = true;  // false: hits are counted, their records not built
    bool page = false;        // wanted is the page and one more (see pageOf)
    size_t limit = 0;         // the page's length, with page

    // The text-only search of searchChatMsgs(text, out, limit, conversation, beforeLocalID).
    static Query textOnly(const QString& text, int limit, const ClusterID* conversation,
                          quint64 beforeLocalID);
    // The page of a query beside the text: its filters, and one hit more than its limit.
    static Query pageOf(const ChatMsgSearchQuery& query);
    // The same terms and filters, every hit of the store counted (beforeLocalID left out).
    Query counting() const;

    bool empty() const { return terms.empty() || wanted == 0; }

    // Whether a row with these columns passes the filters and is one the search looks at.
    bool admits(const ClusterID& conversation, quint64 talkerUID, int type, qint64 time, bool isDeleted,
                bool isUndone) const;
    // admits() and the rule, for a whole record.
    bool accepts(const ChatMsg& msg) const;
    // Reads the row of id from the store and adds it to out when the filters and the rule accept it
    // as it is now; false when the read failed. gone (when given) collects ids that no longer exist.
    bool check(StoreOperation& read, qint64 id, std::vector<Found>& out, std::vector<qint64>* gone) const;
    // check() for candidates, newest first, until out holds wanted hits; a run of close ids is read
    // with one statement (a filter the index does not hold turns down most of them).
    bool checkAll(StoreOperation& read, const std::vector<qint64>& ids,
                  const std::function<bool(qint64)>& skip, std::vector<Found>& out,
                  std::vector<qint64>* gone) const;
    // The index's tokens for the query (the conversation's last, when it is scoped).
    QStringList indexTokens() const;
};

// Adds to out, newest first, the index's candidates below query.below that the filters and the rule
// accept as their rows now are, until out holds query.wanted hits or the candidates end. Candidates
// for which skip(id) is true are left to the caller (rows it reads itself); those in passOver
// (ascending ranges of ids no row of which passes the filters, SearchZones.h) are not read, and the
// index is not asked for long runs of them; ids with no row any more go into gone (when given). A
// narrow span of ids left between them (or below query.below) far under the newest id is read from
// the store's rows instead of the index, with the same check. False when a statement failed: failed
// then says whether it was a statement on the index, and what it reported (copied: the statement is
// gone with the call).
struct IndexFailure {
    bool failed = false;
    QString error;  // lastError() of the statement
    int code = 0;   // lastErrorCode()
    void note(const KivSQLite::KivSqlQuery& query) {
        failed = true;
        error = query.lastError();
        code = query.lastErrorCode();
    }
};
bool fromIndex(const Connection& index, const Query& query, StoreOperation& read,
               const std::function<bool(qint64)>& skip, const IdRanges& passOver, std::vector<Found>& out,
               std::vector<qint64>* gone, IndexFailure& failed);

// The statements per token list a search with passed-over ids makes, at most.
constexpr size_t kMostSpans = 32;
// The ranges of ids below below that lie between the runs of passOver, ascending (every such id is
// in one); where they would be more than kMostSpans, those the closest together are joined (their
// candidates in between are then passed over one by one, unread).
IdRanges spansBetween(const IdRanges& passOver, qint64 below);

// Reads the store rows in ranges, newest first, and merges the hits among them into out (newest
// first, at most query.wanted); false when a read failed.
bool fromRanges(const Query& query, const IdRanges& ranges, StoreOperation& read, std::vector<Found>& out);

// The answer from the store alone, newest first; false when a read failed.
bool fromStore(const Query& query, const Connection& store, std::vector<Found>& out);

// The page of found (gathered for query) into result: the records, their highlights, and whether
// more hits exist below the page.
void fillPage(const Query& query, std::vector<Found>& found, ChatMsgSearchResult& result);

// Whether id lies in one of ranges.
bool inRanges(const IdRanges& ranges, qint64 id);

}  // namespace SearchQuery
}  // namespace KivEngine
