// Holding the table within a bound: dropping entries in place against a
// plain map, keeping the most valuable against a sort of every entry, and the
// slot limit that stops growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "engine/transposition_table.h"
#include "storage/merge_rule.h"
#include "storage/table_trim.h"

namespace tavrin {
namespace {

struct Model {
    std::unordered_map<std::uint64_t, TTEntry> entries;
};

// Entries of every shape: inline, spilled by a long list, spilled by depth.
TTEntry entry_of(std::mt19937_64& rng) {
    TTEntry e;
    e.value = static_cast<double>(rng() % 1000) / 8.0;
    const std::uint8_t flags[] = {FLAG_EXACT, FLAG_LOWER, FLAG_UPPER};
    e.flag = flags[rng() % 3];
    e.depth = static_cast<std::int32_t>(rng() % 12);
    if (rng() % 20 == 0) e.depth += 300;
    const std::size_t n = rng() % 10 == 0 ? 6 + rng() % 10 : rng() % 4;
    for (std::size_t k = 0; k < n; ++k)
        e.moves.push_back({static_cast<std::int32_t>(rng() % 8), static_cast<std::int32_t>(rng() % 8)});
    return e;
}

void expect_same(const TranspositionTable& tt, const std::unordered_map<std::uint64_t, TTEntry>& model) {
    ASSERT_EQ(tt.size(), model.size());
    for (const auto& [key, e] : model) {
        const std::optional<TTEntry> got = tt.lookup(key);
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(got->value, e.value);
        EXPECT_EQ(got->flag, e.flag);
        EXPECT_EQ(got->depth, e.depth);
        EXPECT_EQ(got->moves, e.moves);
    }
}

// Dropping a third of the entries, then filling the table again: every
// survivor and every new entry is found (a chain broken by the drop would
// hide the entries behind the gap), and nothing dropped is.
TEST(EraseUnless, KeepsEveryOtherEntryReachable) {
    std::mt19937_64 rng(3);
    TranspositionTable tt;
    std::unordered_map<std::uint64_t, TTEntry> model;
    for (int i = 0; i < 50000; ++i) {
        const std::uint64_t key = rng();
        const TTEntry e = entry_of(rng);
        tt.store(key, e);
        model[key] = e;
    }
    const std::size_t capacity = tt.capacity();
    std::vector<std::uint64_t> gone;
    const auto dropped = tt.erase_unless([](std::uint64_t key, std::int32_t, std::uint8_t) { return key % 3 != 0; });
    for (auto it = model.begin(); it != model.end();)
        if (it->first % 3 == 0) {
            gone.push_back(it->first);
            it = model.erase(it);
        } else {
            ++it;
        }
    EXPECT_EQ(dropped, gone.size());
    EXPECT_EQ(tt.capacity(), capacity);
    expect_same(tt, model);
    for (std::uint64_t key : gone) EXPECT_FALSE(tt.lookup(key).has_value());

    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t key = rng();
        const TTEntry e = entry_of(rng);
        tt.store(key, e);
        model[key] = e;
    }
    expect_same(tt, model);
}

// What is kept, against every entry sorted by worth: all of the ranks above
// the split, none below, exactly as many as asked. Then the table is filled
// up to its load limit with random keys: had the split rank kept the entries
// first in slot order, one end of the slots would hold as many as before the
// trim and the new keys would crowd it into runs of thousands of slots.
TEST(KeepMostValuable, KeepsTheDeepestAndLeavesTheSlotsEvenlyFilled) {
    constexpr std::size_t N = 200000;
    constexpr std::size_t KEEP = 90000;
    constexpr std::size_t WALK_BOUND = 1000;
    std::mt19937_64 rng(11);
    TranspositionTable tt;
    tt.set_slot_limit(N * 5 / 4 + 1024);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranked;  // rank, key
    while (tt.size() < N) {
        const std::uint64_t key = rng();
        // Most entries at the shallowest rank, as a game's searches leave
        // them, which the trim then splits.
        const bool shallow = rng() % 5 != 0;
        const std::int32_t depth = shallow ? 1 : 2 + static_cast<std::int32_t>(rng() % 3);
        const std::uint8_t flag = shallow || rng() % 2 ? FLAG_EXACT : FLAG_LOWER;
        const Coord m[1] = {{1, 2}};
        tt.store(key, 1.0, flag, depth, m);
    }
    tt.for_each([&](std::uint64_t key, double, std::uint8_t flag, std::int32_t depth, std::span<const Coord>) {
        ranked.emplace_back(merge_rank(depth, flag), key);
    });
    std::sort(ranked.begin(), ranked.end(), std::greater<>());
    const std::uint64_t split = ranked[KEEP - 1].first;

    EXPECT_EQ(keep_most_valuable(tt, KEEP), N - KEEP);
    ASSERT_EQ(tt.size(), KEEP);
    for (const auto& [rank, key] : ranked) {
        if (rank > split) {
            EXPECT_TRUE(tt.lookup(key).has_value());
        } else if (rank < split) {
            EXPECT_FALSE(tt.lookup(key).has_value());
        }
    }
    EXPECT_EQ(keep_most_valuable(tt, KEEP), 0u);

    while (tt.refused() == 0) {
        const Coord m[1] = {{1, 2}};
        tt.store(rng(), 0.0, FLAG_UPPER, 0, m);
    }
    EXPECT_LE(tt.longest_insert_walk(), WALK_BOUND);
}

// Growth stops at the slot limit; past a quarter of it the table takes the
// whole limit at once. At the limit new keys are refused and counted, and
// keys held are still replaced.
TEST(SlotLimit, StopsGrowthAndRefusesOnlyNewKeys) {
    constexpr std::size_t LIMIT = 100000;
    TranspositionTable tt;
    tt.set_slot_limit(LIMIT);
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> keys;
    std::size_t largest_below = 0;
    const Coord m[1] = {{0, 0}};
    while (tt.refused() == 0) {
        const std::size_t before = tt.capacity();
        keys.push_back(rng());
        tt.store(keys.back(), 1.0, FLAG_EXACT, 3, m);
        if (tt.capacity() != before && tt.capacity() < tt.slot_limit()) largest_below = tt.capacity();
    }
    EXPECT_EQ(tt.slot_limit(), (LIMIT + 63) / 64 * 64);
    EXPECT_EQ(tt.capacity(), tt.slot_limit());
    EXPECT_LE(largest_below, tt.slot_limit() / 4);
    EXPECT_EQ(tt.size(), tt.entries_at_limit());
    EXPECT_FALSE(tt.lookup(keys.back()).has_value());

    const std::size_t held = tt.size();
    tt.store(keys.front(), 2.0, FLAG_LOWER, 9, m);
    EXPECT_EQ(tt.size(), held);
    EXPECT_EQ(tt.lookup(keys.front())->depth, 9);
    tt.store(rng(), 1.0, FLAG_EXACT, 3, m);
    EXPECT_EQ(tt.refused(), 2u);
    tt.reserve(10 * LIMIT);
    EXPECT_EQ(tt.capacity(), tt.slot_limit());
}

}  // namespace
}  // namespace tavrin
