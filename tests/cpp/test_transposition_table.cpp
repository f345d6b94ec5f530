// The open-addressing table against a plain map, through growth, replacement
// in both directions between inline and spilled moves, key 0, and a save and
// load of the AI data file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>

#include "boards.h"
#include "engine/ai_state.h"
#include "storage/ai_file.h"

namespace tavrin {
namespace {

using testing::bits;

// Entries of every shape a search or a file can give: empty, a few on-board
// moves, more than fit inline, and 32-bit values off the board.
TTEntry random_entry(std::mt19937_64& rng) {
    TTEntry e;
    const std::uint64_t vb = rng();
    std::memcpy(&e.value, &vb, sizeof vb);  // any bit pattern, NaNs included
    e.flag = static_cast<std::uint8_t>(rng());
    e.depth = static_cast<std::int32_t>(rng());
    const int shape = static_cast<int>(rng() % 10);
    const int n = shape < 2 ? 0 : shape < 7 ? 1 + static_cast<int>(rng() % TT_INLINE_MOVES)
                                            : static_cast<int>(rng() % 65);
    for (int k = 0; k < n; ++k) {
        if (shape == 9) e.moves.push_back({static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng())});
        else e.moves.push_back({static_cast<std::int32_t>(rng() % 8), static_cast<std::int32_t>(rng() % 8)});
    }
    if (shape == 8 && n > 0) e.moves[rng() % n].row = rng() % 2 ? 8 : -1;
    return e;
}

void expect_equal(const TTEntry& got, const TTEntry& want, std::uint64_t key) {
    EXPECT_EQ(bits(got.value), bits(want.value)) << key;
    EXPECT_EQ(got.flag, want.flag) << key;
    EXPECT_EQ(got.depth, want.depth) << key;
    EXPECT_EQ(got.moves, want.moves) << key;
}

void expect_table_is(const std::unordered_map<std::uint64_t, TTEntry>& model) {
    ASSERT_EQ(tt_size(), model.size());
    std::size_t visited = 0;
    tt_for_each([&](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                    std::span<const Coord> moves) {
        ++visited;
        const auto it = model.find(key);
        ASSERT_NE(it, model.end()) << key;
        expect_equal(TTEntry{value, flag, depth, {moves.begin(), moves.end()}}, it->second, key);
    });
    EXPECT_EQ(visited, model.size());
    for (const auto& [key, want] : model) {
        const std::optional<TTEntry> got = tt_lookup(key);
        ASSERT_TRUE(got.has_value()) << key;
        expect_equal(*got, want, key);
    }
}

TEST(TranspositionTable, MatchesAMapThroughGrowthAndReplacement) {
    tt_clear();
    std::unordered_map<std::uint64_t, TTEntry> model;
    std::mt19937_64 rng(2026);
    std::vector<std::uint64_t> keys = {0, 1, ~std::uint64_t{0}};
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 30000; ++i) {
            // Half the stores replace an existing key, so entries change shape.
            std::uint64_t key;
            if (keys.size() > 3 && rng() % 2) key = keys[rng() % keys.size()];
            else if (rng() % 4 == 0) key = (rng() % 5000) << 40;  // many shared low bits
            else key = rng();
            if (!model.count(key)) keys.push_back(key);
            const TTEntry e = random_entry(rng);
            tt_store(key, e);
            model[key] = e;
        }
        expect_table_is(model);
    }
    EXPECT_TRUE(tt_lookup(0).has_value());
    EXPECT_FALSE(tt_lookup(0x123456789ull).has_value());
    tt_clear();
    EXPECT_EQ(tt_size(), 0u);
    EXPECT_FALSE(tt_lookup(0).has_value());
    tt_store(0, TTEntry{1.5, FLAG_EXACT, 2, {{3, 4}}});
    expect_table_is({{0, TTEntry{1.5, FLAG_EXACT, 2, {{3, 4}}}}});
    tt_clear();
}

TEST(TranspositionTable, FileRoundTripKeepsEveryEntryExactly) {
    char dir[] = "/tmp/tavrin-tt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/ai.bin";

    init_zobrist_from_seed(77);
    const auto keys_b = g_zob_b;
    tt_clear();
    std::unordered_map<std::uint64_t, TTEntry> model;
    std::mt19937_64 rng(9);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t key = i == 0 ? 0 : rng();
        TTEntry e = random_entry(rng);
        tt_store(key, e);
        model[key] = e;
    }
    save_bin(path.c_str());
    tt_clear();
    g_zob_b.fill(0);
    ASSERT_TRUE(load_bin(path.c_str()));
    EXPECT_EQ(g_zob_b, keys_b);
    expect_table_is(model);

    // Loading merges: a second load over the table leaves the same table.
    ASSERT_TRUE(load_bin(path.c_str()));
    expect_table_is(model);
    tt_clear();
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace tavrin
