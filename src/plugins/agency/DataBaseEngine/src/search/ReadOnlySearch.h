// ReadOnlySearch: message search for a program that only reads a store (kivdb), on read-only
// connections it opened itself to the store and, when there is one, to its search index: nothing
// here writes, creates or migrates a file, and no engine is started.
//
// The index is used only for the rows it is current for: coverage() compares the index's entry of
// every ChatMsg row with the row as it is stored (the fingerprint the engine keeps it by); the rows
// it does not cover (written by another program, or after the engine last caught up) are read from
// the store and checked with the same rule. Every hit is checked against its row and the filters,
// as the engine's search does (SearchQuery.h), so the answer is exact whatever the index holds. An
// index of another layout, a damaged or unreadable one counts as covering nothing.
//
// Both connections are used by the calling thread only, inside one read transaction each, so the
// coverage and the answer are of the same snapshot. Exported for kivdb; not part of the installed
// interface.
#pragma once

#include <QString>
#include <memory>

#include "KivDataBaseEngine/KivDataBaseEngineExport.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "SearchQuery.h"
#include "SearchZones.h"

namespace KivEngine {
namespace ReadOnlySearch {

using Connection = std::shared_ptr<SQLite::Database>;

struct Coverage {
    bool readable = false;            // the store's rows could be read (else every figure is 0)
    bool indexUsable = false;         // an index of this layout was read
    qint64 messages = 0;              // ChatMsg rows
    qint64 covered = 0;               // of them, the rows whose index entry is current
    SearchQuery::IdRanges uncovered;  // the local ids read from the store instead (ascending)
    QString indexProblem;             // why the index covers nothing, when it does not
    SearchZones::Zones zones;         // the blocks' times and senders, of every row as it is stored
};

// Whether text has a term the search looks for (a text without one finds nothing).
KIVDATABASEENGINE_EXPORT bool hasTerms(const QString& text);

// How much of the store the index is current for; index may be null (no index file).
KIVDATABASEENGINE_EXPORT Coverage coverage(const Connection& store, const Connection& index);

// searchChatMsgs(query, result) on these connections: the index for the rows it covers, the store
// for the rest. True with the result filled; false when the store cannot be read. coverage says how
// the answer was found.
KIVDATABASEENGINE_EXPORT bool search(const Connection& store, const Connection& index,
                                     const ChatMsgSearchQuery& query, ChatMsgSearchResult& result,
                                     Coverage& coverage);

}  // namespace ReadOnlySearch
}  // namespace KivEngine
