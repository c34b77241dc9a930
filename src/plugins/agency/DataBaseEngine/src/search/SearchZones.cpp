/*
 * Keeps, for each block of local ids, a summary of message times and senders, and turns the blocks
 * that cannot pass a filter into id ranges to skip. Rows are gathered by add into a vector
 * ascending by block; widen merges that into the stored entries, and read loads them back for
 * passOver. Every change of times goes through one path: the zone is unpacked into stretches, the
 * new ones are pushed, and setStretches packs them again. The merging steps walk two lists side by
 * side, so both must be ascending by block.
 */
#include "SearchZones.h"

#include <algorithm>
#include <functional>

#include "SearchStatements.h"
#include "connection/StoreOperation.h"

namespace KivEngine {
namespace SearchZones {

namespace {

// The two bits of a sender in the set, spread over it by a multiplicative hash.
std::array<int, 2> senderBits(quint64 talkerUID) {
    // The top two bytes of the product are the two bit numbers, 0 to 255 each. They may coincide,
    // which leaves that sender with a single bit. Entries are stored, so another multiplier or
    // shift would make old sets miss senders they hold.
    const quint64 h = talkerUID * 0x9E3779B97F4A7C15ULL;
    return {static_cast<int>(h >> 56), static_cast<int>((h >> 48) & 0xff)};
}

// Bit 130, for example, is bit 2 of word 2: 130 >> 6 is 2 and 130 & 63 is 2.
bool hasBit(const std::array<quint64, 4>& set, int bit) {
    return (set[bit >> 6] >> (bit & 63)) & 1;
}

const QString kSenderNames[] = {QStringLiteral(":s0"), QStringLiteral(":s1"), QStringLiteral(":s2"),
                                QStringLiteral(":s3")};

const QString kGapNames[][2] = {{QStringLiteral(":g0from"), QStringLiteral(":g0to")},
                                {QStringLiteral(":g1from"), QStringLiteral(":g1to")},
                                {QStringLiteral(":g2from"), QStringLiteral(":g2to")}};
// A larger kGaps also needs more columns in the statements, since readZone finds the gaps by
// position.
static_assert(sizeof(kGapNames) / sizeof(kGapNames[0]) == kGaps, "a pair of columns for every gap");

void bindZone(KivSQLite::KivSqlQuery& q, const Zone& zone) {
    q.bindValue(QStringLiteral(":block"), quint64(zone.block));
    q.bindValue(QStringLiteral(":minTime"), quint64(zone.minTime));
    q.bindValue(QStringLiteral(":maxTime"), quint64(zone.maxTime));
    for (size_t i = 0; i < zone.senders.size(); ++i) q.bindValue(kSenderNames[i], zone.senders[i]);
    for (size_t i = 0; i < kGaps; ++i) {
        q.bindValue(kGapNames[i][0], quint64(zone.gaps[i].first));
        q.bindValue(kGapNames[i][1], quint64(zone.gaps[i].second));
    }
}

// The current row of a statement that selects the columns of SearchSql::kZones.
Zone readZone(const KivSQLite::KivSqlQuery& q) {
    Zone zone;
    zone.block = q.longLongValue(0);
    zone.minTime = q.longLongValue(1);
    zone.maxTime = q.longLongValue(2);
    // Columns 3 to 6 are the sender words; the gaps follow as pairs from column 7, so gap 1 is
    // read from columns 9 and 10.
    for (size_t i = 0; i < zone.senders.size(); ++i)
        zone.senders[i] = q.uLongLongValue(3 + static_cast<int>(i));
    for (size_t i = 0; i < kGaps; ++i)
        zone.gaps[i] = {q.longLongValue(7 + 2 * static_cast<int>(i)),
                        q.longLongValue(8 + 2 * static_cast<int>(i))};
    return zone;
}

bool isEmpty(const Gap& gap) {
    return gap.second <= gap.first;
}

// Sorts the first n items of a (an insertion sort: a few of them).
template <typename T, size_t N, typename Less>
void sortFew(std::array<T, N>& a, size_t n, Less less) {
    for (size_t i = 1; i < n && i < N; ++i)
        for (size_t j = i; j > 0 && less(a[j], a[j - 1]); --j) std::swap(a[j], a[j - 1]);
}

// The times of a zone as ascending, separate stretches [first, last] (none before a row was read),
// or those of two zones together: a few, kept on the stack (a walk adds every row it reads).
struct Stretches {
    using Stretch = std::pair<qint64, qint64>;
    // Room for two full zones: kGaps gaps cut a zone into at most kGaps + 1 stretches, so two give
    // 8. push does not check the bound.
    std::array<Stretch, 2 * (kGaps + 1)> at;
    size_t n = 0;
    void push(qint64 first, qint64 last) { at[n++] = {first, last}; }
    const Stretch* begin() const { return at.data(); }
    const Stretch* end() const { return at.data() + n; }
};

// Times 10 to 100 with gaps {20, 50} and {60, 90} give [10, 20], [50, 60] and [90, 100]. This
// relies on the gaps being ascending.
void addStretchesOf(const Zone& zone, Stretches& stretches) {
    if (zone.minTime > zone.maxTime) return;
    qint64 from = zone.minTime;
    for (const Gap& gap : zone.gaps) {
        if (isEmpty(gap)) continue;
        stretches.push(from, gap.first);
        from = gap.second;
    }
    stretches.push(from, zone.maxTime);
}

Stretches stretchesOf(const Zone& zone) {
    Stretches stretches;
    addStretchesOf(zone, stretches);
    return stretches;
}

// Sets the times of zone to cover stretches (in any order, may overlap): the kGaps widest gaps
// between them are kept, narrower ones are filled (which only widens what the zone holds).
void setStretches(Zone& zone, Stretches& stretches) {
    if (stretches.n == 0) return;
    // Pairs compare by their first time, so each stretch can only touch or overlap the last one
    // joined.
    sortFew(stretches.at, stretches.n, std::less<Stretches::Stretch>());
    Stretches joined;
    for (const auto& s : stretches) {
        // Touching stretches leave no time between them.
        if (joined.n > 0 && s.first <= joined.at[joined.n - 1].second + 1)
            joined.at[joined.n - 1].second = std::max(joined.at[joined.n - 1].second, s.second);
        else
            joined.push(s.first, s.second);
    }
    // [10, 20], [21, 30] and [50, 50] were joined to [10, 30] and [50, 50], which leaves the one
    // gap {30, 50}.
    std::array<Gap, 2 * (kGaps + 1)> gaps;
    size_t count = 0;
    for (size_t i = 1; i < joined.n; ++i) gaps[count++] = {joined.at[i - 1].second, joined.at[i].first};
    sortFew(gaps, count, [](const Gap& a, const Gap& b) { return a.second - a.first > b.second - b.first; });
    const size_t kept = std::min(count, kGaps);
    // The widest were chosen by width; they go back into time order because addStretchesOf walks
    // them that way.
    sortFew(gaps, kept, std::less<Gap>());
    zone.minTime = joined.at[0].first;
    zone.maxTime = joined.at[joined.n - 1].second;
    zone.gaps.fill(Gap{0, 0});
    std::copy(gaps.data(), gaps.data() + kept, zone.gaps.begin());
}

}  // namespace

// A time inside a gap splits it: 30 added to {20, 50} leaves {20, 30} and {30, 50}. If that makes
// more than kGaps, the narrowest is filled.
void Zone::add(quint64 talkerUID, qint64 time) {
    Stretches stretches = stretchesOf(*this);
    stretches.push(time, time);
    setStretches(*this, stretches);
    for (int bit : senderBits(talkerUID)) senders[bit >> 6] |= quint64(1) << (bit & 63);
}

void Zone::add(const Zone& other) {
    Stretches stretches = stretchesOf(*this);
    addStretchesOf(other, stretches);
    setStretches(*this, stretches);
    for (size_t i = 0; i < senders.size(); ++i) senders[i] |= other.senders[i];
}

bool Zone::holds(const Zone& other) const {
    const Stretches mine = stretchesOf(*this);
    for (const auto& s : stretchesOf(other)) {
        // Stretches of one zone have time between them, so one that reaches across two of mine
        // covers part of a gap and is not held.
        const bool inOne = std::any_of(mine.begin(), mine.end(), [&](const auto& m) {
            return m.first <= s.first && s.second <= m.second;
        });
        if (!inOne) return false;
    }
    for (size_t i = 0; i < senders.size(); ++i)
        if ((other.senders[i] & ~senders[i]) != 0) return false;
    return true;
}

bool Zone::mayPass(const SearchQuery::Query& query) const {
    if (minTime > maxTime) return true;  // no row read yet: nothing is known
    if (query.fromTime || query.toTime) {
        // The times of the range the block's stretch of times has: none, or all in one gap.
        const qint64 from = query.fromTime ? std::max(*query.fromTime, minTime) : minTime;
        const qint64 to = query.toTime ? std::min(*query.toTime, maxTime) : maxTime;
        if (from > to) return false;
        // Gap ends are times of rows, hence the strict comparisons: with gap {20, 50} a range 25
        // to 40 misses the block, while 20 to 40 may match the row at 20.
        for (const Gap& gap : gaps)
            if (gap.first < from && to < gap.second) return false;
    }
    if (query.talkerUID) {
        // One clear bit proves the sender absent; both set may come from other senders, so the
        // block is still read.
        for (int bit : senderBits(*query.talkerUID))
            if (!hasBit(senders, bit)) return false;
    }
    return true;
}

void add(Zones& zones, qint64 localID, quint64 talkerUID, qint64 time) {
    const qint64 block = localID / kBlock;
    // Rows in ascending order end here or in the last entry; the search below places a row of an
    // earlier block without breaking the order.
    if (zones.empty() || zones.back().block < block) {
        zones.emplace_back();
        zones.back().block = block;
        zones.back().add(talkerUID, time);
        return;
    }
    auto at = std::lower_bound(zones.begin(), zones.end(), block,
                               [](const Zone& z, qint64 b) { return z.block < b; });
    if (at == zones.end() || at->block != block) {
        at = zones.emplace(at);
        at->block = block;
    }
    at->add(talkerUID, time);
}

bool narrows(const SearchQuery::Query& query) {
    return query.fromTime || query.toTime || query.talkerUID;
}

SearchQuery::IdRanges passOver(const Zones& zones, const SearchQuery::Query& query) {
    SearchQuery::IdRanges ranges;
    if (!narrows(query)) return ranges;
    for (const Zone& zone : zones) {
        if (zone.mayPass(query)) continue;
        // Block 2 covers ids 2048 to 3071; if block 3 is passed over too, both become the one
        // range 2048 to 4095.
        const qint64 first = zone.block * kBlock;
        const qint64 last = first + kBlock - 1;
        if (!ranges.empty() && ranges.back().second + 1 == first)
            ranges.back().second = last;
        else
            ranges.emplace_back(first, last);
    }
    return ranges;
}

namespace {

// The index's entries of the blocks of zones (ascending), read.
bool readStored(StoreOperation& index, const Zones& zones, Zones& stored) {
    stored.clear();
    if (zones.empty()) return true;
    return index.read(
        SearchSql::kZonesIn,
        [&](auto& q) {
            q.bindValue(QStringLiteral(":first"), quint64(zones.front().block));
            q.bindValue(QStringLiteral(":last"), quint64(zones.back().block));
        },
        [&](auto& q) { stored.push_back(readZone(q)); });
}

}  // namespace

// Entries that already hold the new values are not written again. The first failed write ends the
// loop with false, and undoing the earlier ones is left to the caller's transaction.
bool widen(StoreOperation& index, const Zones& zones) {
    Zones stored;
    if (!readStored(index, zones, stored)) return false;
    auto s = stored.begin();
    for (const Zone& zone : zones) {
        if (zone.minTime > zone.maxTime) continue;
        while (s != stored.end() && s->block < zone.block) ++s;
        Zone wider = zone;
        if (s != stored.end() && s->block == zone.block) {
            if (s->holds(zone)) continue;
            wider = *s;
            wider.add(zone);
        }
        if (!index.run(SearchSql::kPutZone, [&](auto& q) { bindZone(q, wider); })) return false;
    }
    return true;
}

// The return value tells only whether the entries could be read. holds is still true after a
// failed read, so it counts only when this returns true.
bool heldAlready(StoreOperation& index, const Zones& zones, bool& holds) {
    holds = true;
    Zones stored;
    if (!readStored(index, zones, stored)) return false;
    auto s = stored.begin();
    for (const Zone& zone : zones) {
        while (s != stored.end() && s->block < zone.block) ++s;
        if (s == stored.end() || s->block != zone.block || !s->holds(zone)) {
            holds = false;
            return true;
        }
    }
    return true;
}

// Rows go straight into out, so its content is complete only when this returns true.
bool read(StoreOperation& index, Zones& out) {
    out.clear();
    return index.read(
        SearchSql::kZones, [](auto&) {}, [&](auto& q) { out.push_back(readZone(q)); });
}

}  // namespace SearchZones
}  // namespace KivEngine
