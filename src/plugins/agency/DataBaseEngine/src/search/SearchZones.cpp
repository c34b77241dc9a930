#include "SearchZones.h"

#include <algorithm>

#include "SearchStatements.h"
#include "connection/StoreOperation.h"

namespace KivEngine {
namespace SearchZones {

namespace {

// The two bits of a sender in the set, spread over it by a multiplicative hash.
std::array<int, 2> senderBits(quint64 talkerUID) {
    const quint64 h = talkerUID * 0x9E3779B97F4A7C15ULL;
    return {static_cast<int>(h >> 56), static_cast<int>((h >> 48) & 0xff)};
}

bool hasBit(const std::array<quint64, 4>& set, int bit) {
    return (set[bit >> 6] >> (bit & 63)) & 1;
}

const QString kSenderNames[] = {QStringLiteral(":s0"), QStringLiteral(":s1"), QStringLiteral(":s2"),
                                QStringLiteral(":s3")};

void bindZone(KivSQLite::KivSqlQuery& q, const Zone& zone) {
    q.bindValue(QStringLiteral(":block"), quint64(zone.block));
    q.bindValue(QStringLiteral(":minTime"), quint64(zone.minTime));
    q.bindValue(QStringLiteral(":maxTime"), quint64(zone.maxTime));
    for (size_t i = 0; i < zone.senders.size(); ++i) q.bindValue(kSenderNames[i], zone.senders[i]);
}

// The current row of a statement that selects the columns of SearchSql::kZones.
Zone readZone(const KivSQLite::KivSqlQuery& q) {
    Zone zone;
    zone.block = q.longLongValue(0);
    zone.minTime = q.longLongValue(1);
    zone.maxTime = q.longLongValue(2);
    for (size_t i = 0; i < zone.senders.size(); ++i)
        zone.senders[i] = q.uLongLongValue(3 + static_cast<int>(i));
    return zone;
}

}  // namespace

void Zone::add(quint64 talkerUID, qint64 time) {
    minTime = std::min(minTime, time);
    maxTime = std::max(maxTime, time);
    for (int bit : senderBits(talkerUID)) senders[bit >> 6] |= quint64(1) << (bit & 63);
}

void Zone::add(const Zone& other) {
    minTime = std::min(minTime, other.minTime);
    maxTime = std::max(maxTime, other.maxTime);
    for (size_t i = 0; i < senders.size(); ++i) senders[i] |= other.senders[i];
}

bool Zone::holds(const Zone& other) const {
    if (other.minTime < minTime || other.maxTime > maxTime) return false;
    for (size_t i = 0; i < senders.size(); ++i)
        if ((other.senders[i] & ~senders[i]) != 0) return false;
    return true;
}

bool Zone::mayPass(const SearchQuery::Query& query) const {
    if (minTime > maxTime) return true;  // no row read yet: nothing is known
    if (query.fromTime && maxTime < *query.fromTime) return false;
    if (query.toTime && minTime > *query.toTime) return false;
    if (query.talkerUID) {
        for (int bit : senderBits(*query.talkerUID))
            if (!hasBit(senders, bit)) return false;
    }
    return true;
}

void add(Zones& zones, qint64 localID, quint64 talkerUID, qint64 time) {
    const qint64 block = localID / kBlock;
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
        const qint64 first = zone.block * kBlock;
        const qint64 last = first + kBlock - 1;
        if (!ranges.empty() && ranges.back().second + 1 == first)
            ranges.back().second = last;
        else
            ranges.emplace_back(first, last);
    }
    return ranges;
}

bool widen(StoreOperation& index, const Zones& zones) {
    for (const Zone& zone : zones) {
        if (zone.minTime > zone.maxTime) continue;
        const auto bind = [&](auto& q) { bindZone(q, zone); };
        if (!index.run(SearchSql::kAddZone, bind) || !index.run(SearchSql::kWidenZone, bind)) return false;
    }
    return true;
}

bool heldAlready(StoreOperation& index, const Zones& zones, bool& holds) {
    holds = true;
    if (zones.empty()) return true;
    Zones stored;
    if (!index.read(
            SearchSql::kZonesIn,
            [&](auto& q) {
                q.bindValue(QStringLiteral(":first"), quint64(zones.front().block));
                q.bindValue(QStringLiteral(":last"), quint64(zones.back().block));
            },
            [&](auto& q) { stored.push_back(readZone(q)); }))
        return false;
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

bool read(StoreOperation& index, Zones& out) {
    out.clear();
    return index.read(
        SearchSql::kZones, [](auto&) {}, [&](auto& q) { out.push_back(readZone(q)); });
}

}  // namespace SearchZones
}  // namespace KivEngine
