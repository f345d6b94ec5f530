/*
 * Checks the Zobrist keys and the transposition table held by an AiState, and the position keys
 * built from those keys. A fixed seed must give the same keys in the same draw order, which the
 * other tests rely on for repeatable values. Keys and table entries can be renewed separately,
 * while start_afresh renews both. Position keys updated from a parent must equal those computed
 * from the whole board.
 */
#include <gtest/gtest.h>

#include <random>

#include "boards.h"
#include "engine/ai_state.h"
#include "engine/board_rules.h"
#include "engine/position_key.h"

namespace tavrin {
namespace {

TEST(Zobrist, SeededDrawFollowsMt19937_64InKeyOrder) {
    // Published MT19937-64 outputs for the standard seed 5489.
    const ZobristKeys k = zobrist_from_seed(5489);
    EXPECT_EQ(k.zob_b[0], 14514284786278117030ull);
    EXPECT_EQ(k.zob_w[0], 4620546740167642908ull);
    EXPECT_EQ(k.zob_b[1], 13109570281517897720ull);
    EXPECT_EQ(k.zob_w[1], 17462938647148434322ull);
    EXPECT_EQ(k.zob_b[2], 355488278567739596ull);

    std::mt19937_64 gen(5489);
    // Skipping 9999 outputs makes the next one the 10000th, which checks the generator itself
    // apart from the key layout.
    gen.discard(9999);
    EXPECT_EQ(gen(), 9981545732273789042ull);

    std::mt19937_64 order(5489);
    // Each square draws black's key before white's, and the two side keys come last, as draws 129
    // and 130.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(k.zob_b[i], order());
        EXPECT_EQ(k.zob_w[i], order());
    }
    EXPECT_EQ(k.zob_player_b, order());
    EXPECT_EQ(k.zob_player_w, order());
}

TEST(Zobrist, RandomDrawReplacesKeysAndKeepsTable) {
    AiState ai;
    EXPECT_TRUE(ai.zob.all_zero());
    ai.tt.store(42, TTEntry{1.0, FLAG_EXACT, 3, {{1, 2}}});
    init_zobrist_random(ai.zob);
    EXPECT_FALSE(ai.zob.all_zero());
    ASSERT_TRUE(ai.tt.lookup(42).has_value());
    EXPECT_EQ(ai.tt.lookup(42)->depth, 3);

    // Starting afresh draws again and empties the table.
    const ZobristKeys drawn = ai.zob;
    ai.start_afresh();
    EXPECT_NE(ai.zob, drawn);
    EXPECT_EQ(ai.tt.size(), 0u);
}

TEST(Table, InsertReplacesAllFieldsAndClearKeepsKeys) {
    AiState ai;
    ai.zob = zobrist_from_seed(1);
    const ZobristKeys keys = ai.zob;
    TranspositionTable& tt = ai.tt;
    tt.store(0, TTEntry{1.0, FLAG_LOWER, 4, {{1, 1}, {2, 2}}});
    // The second store is shallower (depth 1 against 4) yet still wins: replacement ignores depth,
    // and the old move list goes too.
    tt.store(0, TTEntry{-2.0, FLAG_UPPER, 1, {}});
    EXPECT_EQ(tt.size(), 1u);
    const std::optional<TTEntry> e = tt.lookup(0);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->value, -2.0);
    EXPECT_EQ(e->flag, FLAG_UPPER);
    EXPECT_EQ(e->depth, 1);
    EXPECT_TRUE(e->moves.empty());
    EXPECT_FALSE(tt.lookup(1).has_value());
    tt.clear();
    EXPECT_EQ(tt.size(), 0u);
    EXPECT_EQ(ai.zob, keys);
}

TEST(PositionKey, ChildKeyEqualsKeyOfChildBoard) {
    const ZobristKeys k = zobrist_from_seed(777);
    int checked = 0;
    for (const auto& pos : testing::random_positions(4242, 40)) {
        const std::uint64_t parent = root_key(k, pos.board, pos.player);
        for (const Move& m : legal_moves(pos.board, pos.player)) {
            Board child = pos.board;
            apply_move(child, pos.player, m);
            ASSERT_EQ(child_key(k, parent, pos.player, m.col, m.row, m.flips),
                      root_key(k, child, opponent(pos.player)));
            ++checked;
        }
    }
    // Guards against the loops passing because they compared few or no moves.
    EXPECT_GT(checked, 1000);
}

TEST(PositionKey, SideKeysAndOddCodes) {
    const ZobristKeys k = zobrist_from_seed(3);
    Board b{};
    EXPECT_EQ(root_key(k, b, BLACK), k.zob_player_b);
    EXPECT_EQ(root_key(k, b, WHITE), k.zob_player_w);
    EXPECT_EQ(root_key(k, b, 0), k.zob_player_w) << "any side but black uses white's key";
    // Codes other than BLACK and WHITE add nothing to the key, so only the side key remains.
    b[2][5] = 3;
    b[7][0] = -1;
    EXPECT_EQ(root_key(k, b, BLACK), k.zob_player_b);
    b[2][5] = BLACK;
    b[7][0] = WHITE;
    // Squares are numbered row * 8 + column: 2 * 8 + 5 = 21 and 7 * 8 + 0 = 56.
    EXPECT_EQ(root_key(k, b, BLACK), k.zob_player_b ^ k.zob_b[21] ^ k.zob_w[56]);
}

}  // namespace
}  // namespace tavrin
