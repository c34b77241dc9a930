// SearchZones: what the rows of each block of local ids hold, in brief, so that a search with a time
// or sender filter passes over the candidates of a block no row of which can pass, without reading
// them.
//
// For every block of kBlock local ids the index keeps (SearchZone, SearchStatements.h) the least and
// the greatest message time, the kGaps widest stretches of time between them that no row has, and a
// 256-bit set of the senders (two bits each) of every row it has read there. An entry only ever
// widens: a row that changes adds its new time and sender, a row that goes leaves its own behind, so
// a block whose entry misses a filter holds no row that passes it, provided every row of the block
// was read as it now is. The places that read rows for the index (the walk, the catch-up, the cover
// of appended rows) widen the entry of every row they read, changed or not; made anew with the
// index. Chat time grows with the local id, so a block's times are few stretches: where a
// conversation's older history was loaded later, or conversations of very different pace share the
// blocks, its old times and its new ones stay apart, and a range between them passes over it.
//
// The time and sender are taken as a row's record reads them (ChatMsgRow), so that an entry and the
// check of a candidate (SearchQuery.h) compare the same values.
#pragma once

#include <QtGlobal>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "SearchQuery.h"

namespace KivEngine {

class StoreOperation;

namespace SearchZones {

constexpr qint64 kBlock = 1024;
constexpr size_t kGaps = 3;

// Times t with first < t < second (the times of two rows): none of the block's rows has one. {0, 0}
// holds no time.
using Gap = std::pair<qint64, qint64>;

struct Zone {
    qint64 block = 0;  // local ids [block * kBlock, block * kBlock + kBlock - 1]
    qint64 minTime = std::numeric_limits<qint64>::max();
    qint64 maxTime = std::numeric_limits<qint64>::min();
    std::array<Gap, kGaps> gaps{};  // ascending, those not used {0, 0} at the end
    std::array<quint64, 4> senders{};

    void add(quint64 talkerUID, qint64 time);
    void add(const Zone& other);
    // Whether every value of other is already in this one.
    bool holds(const Zone& other) const;
    // Whether a row of the block may pass the query's time and sender filters.
    bool mayPass(const SearchQuery::Query& query) const;
};

// Ascending by block, one entry a block.
using Zones = std::vector<Zone>;

// Adds a row's values to the entry of its block (rows in ascending order are added quickest).
void add(Zones& zones, qint64 localID, quint64 talkerUID, qint64 time);

// Whether the query has a filter the entries tell about.
bool narrows(const SearchQuery::Query& query);

// The local ids, ascending, of the blocks whose entry misses the query's filters: none of their rows
// passes. Blocks without an entry are not among them.
SearchQuery::IdRanges passOver(const Zones& zones, const SearchQuery::Query& query);

// Widens the index's entries by zones (inside the caller's write transaction).
bool widen(StoreOperation& index, const Zones& zones);
// Whether the index's entries already hold zones (read, nothing written): holds is false when one
// would widen.
bool heldAlready(StoreOperation& index, const Zones& zones, bool& holds);
// Every entry of the index.
bool read(StoreOperation& index, Zones& out);

}  // namespace SearchZones
}  // namespace KivEngine
