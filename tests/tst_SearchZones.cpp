// The block summaries of the search index (times and senders of each block of local ids): which
// blocks a filter passes over, and the spans of ids the index is still asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "search/SearchQuery.h"
#include "search/SearchZones.h"

namespace {

using KivEngine::SearchQuery::IdRanges;
using KivEngine::SearchQuery::Query;
namespace SearchZones = KivEngine::SearchZones;

constexpr qint64 kBlock = SearchZones::kBlock;

TEST(SearchZones, BlocksPassedOver) {
    // Blocks 0, 1, 2 and 4 (3 has no entry): times 100-199, 200-299, 300-399, 50-450; senders 7
    // and 8 in every block, 9 in block 2 alone.
    SearchZones::Zones zones;
    for (qint64 block : {0, 1, 2}) {
        SearchZones::add(zones, block * kBlock + 1, 7, 100 * (block + 1));
        SearchZones::add(zones, block * kBlock + kBlock - 1, 8, 100 * (block + 1) + 99);
    }
    SearchZones::add(zones, 2 * kBlock + 5, 9, 350);
    SearchZones::add(zones, 4 * kBlock + 9, 8, 450);
    SearchZones::add(zones, 4 * kBlock, 7, 50);  // older history under a newer id
    ASSERT_EQ(zones.size(), 4u);
    struct Case {
        const char* name;
        std::optional<qint64> from, to;
        std::optional<quint64> talker;
        IdRanges passed;
    } cases[] = {
        {"no filter", std::nullopt, std::nullopt, std::nullopt, {}},
        {"from 300", 300, std::nullopt, std::nullopt, {{0, 2 * kBlock - 1}}},
        {"up to 199", std::nullopt, 199, std::nullopt, {{kBlock, 3 * kBlock - 1}}},
        {"299 to 300 (block 4 has no time between 50 and 450)",
         299,
         300,
         std::nullopt,
         {{0, kBlock - 1}, {4 * kBlock, 5 * kBlock - 1}}},
        {"50 to 60", 50, 60, std::nullopt, {{0, 3 * kBlock - 1}}},
        {"101 to 198 (inside the gaps of blocks 0 and 4)",
         101,
         198,
         std::nullopt,
         {{0, 3 * kBlock - 1}, {4 * kBlock, 5 * kBlock - 1}}},
        {"100 to 100", 100, 100, std::nullopt, {{kBlock, 3 * kBlock - 1}, {4 * kBlock, 5 * kBlock - 1}}},
        {"after every time",
         451,
         std::nullopt,
         std::nullopt,
         {{0, 3 * kBlock - 1}, {4 * kBlock, 5 * kBlock - 1}}},
        {"before every time",
         std::nullopt,
         49,
         std::nullopt,
         {{0, 3 * kBlock - 1}, {4 * kBlock, 5 * kBlock - 1}}},
        {"sender in every block", std::nullopt, std::nullopt, 7, {}},
        {"sender in one block",
         std::nullopt,
         std::nullopt,
         9,
         {{0, 2 * kBlock - 1}, {4 * kBlock, 5 * kBlock - 1}}},
        {"that sender before its block",
         std::nullopt,
         299,
         9,
         {{0, 3 * kBlock - 1}, {4 * kBlock, 5 * kBlock - 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Query query;
        query.fromTime = c.from;
        query.toTime = c.to;
        query.talkerUID = c.talker;
        EXPECT_EQ(SearchZones::passOver(zones, query), c.passed);
    }
}

TEST(SearchZones, EntriesOnlyWiden) {
    SearchZones::Zone zone;
    zone.add(7, 100);
    SearchZones::Zone wider = zone;
    wider.add(8, 300);
    EXPECT_TRUE(wider.holds(zone));
    EXPECT_FALSE(zone.holds(wider));
    zone.add(wider);
    EXPECT_TRUE(zone.holds(wider));
    EXPECT_EQ(zone.minTime, 100);
    EXPECT_EQ(zone.maxTime, 300);
}

// The widest gaps are kept, narrower ones filled; whatever the order the times come in, and however
// entries are joined, a block is never passed over for a time one of its rows has.
TEST(SearchZones, GapsKeepEveryTimeOfTheBlock) {
    SearchZones::Zone zone;
    for (qint64 t : {5000, 0, 2000, 10, 1000, 20}) zone.add(7, t);
    const auto passes = [&](const SearchZones::Zone& z, qint64 from, qint64 to) {
        Query query;
        query.fromTime = from;
        query.toTime = to;
        return z.mayPass(query);
    };
    EXPECT_TRUE(passes(zone, 5, 15));  // a narrow gap, filled
    EXPECT_FALSE(passes(zone, 21, 999));
    EXPECT_FALSE(passes(zone, 1001, 1999));
    EXPECT_FALSE(passes(zone, 2001, 4999));
    EXPECT_TRUE(passes(zone, 999, 1001));
    EXPECT_FALSE(passes(zone, 5001, 6000));

    std::mt19937 random(20261225);
    for (int round = 0; round < 300; ++round) {
        std::vector<qint64> times;
        const int n = std::uniform_int_distribution<int>(1, 12)(random);
        for (int i = 0; i < n; ++i) times.push_back(std::uniform_int_distribution<qint64>(-50, 400)(random));
        // Two entries of part of the times each, joined into the first, as two walks' chunks are.
        SearchZones::Zone first;
        SearchZones::Zone second;
        for (size_t i = 0; i < times.size(); ++i) (i % 3 ? first : second).add(7, times[i]);
        SearchZones::Zone joined = second;  // times[0] is in it
        if (first.minTime <= first.maxTime) {
            joined.add(first);
            ASSERT_TRUE(joined.holds(first)) << "round " << round;
        }
        ASSERT_TRUE(joined.holds(second)) << "round " << round;
        for (qint64 t : times) {
            ASSERT_TRUE(passes(joined, t, t)) << "round " << round << " time " << t;
            ASSERT_TRUE(passes(joined, t - 3, t + 3)) << "round " << round << " time " << t;
        }
        // The least and greatest times stay exact.
        ASSERT_EQ(joined.minTime, *std::min_element(times.begin(), times.end()));
        ASSERT_EQ(joined.maxTime, *std::max_element(times.begin(), times.end()));
    }
}

// Every id below the bound that is not passed over lies in a span, and the spans are few.
TEST(SearchZones, SpansHoldEveryIdNotPassedOver) {
    std::mt19937 random(20261225);
    for (int round = 0; round < 200; ++round) {
        IdRanges passOver;
        qint64 at = std::uniform_int_distribution<qint64>(0, 3)(random);
        const int runs = std::uniform_int_distribution<int>(0, 80)(random);
        for (int r = 0; r < runs; ++r) {
            const qint64 first = at + std::uniform_int_distribution<qint64>(1, 6)(random);
            const qint64 last = first + std::uniform_int_distribution<qint64>(0, 5)(random);
            passOver.emplace_back(first, last);
            at = last + 1;
        }
        const qint64 below = std::uniform_int_distribution<qint64>(1, at + 10)(random);
        const IdRanges spans = KivEngine::SearchQuery::spansBetween(passOver, below);
        ASSERT_LE(spans.size(), KivEngine::SearchQuery::kMostSpans);
        for (size_t i = 1; i < spans.size(); ++i) ASSERT_GT(spans[i].first, spans[i - 1].second);
        for (qint64 id = 0; id < below; ++id) {
            if (KivEngine::SearchQuery::inRanges(passOver, id)) continue;
            ASSERT_TRUE(KivEngine::SearchQuery::inRanges(spans, id)) << "round " << round << " id " << id;
        }
        for (const auto& span : spans) ASSERT_LT(span.second, below);
    }
}

}  // namespace
