/*
 * Tests search_position through its returned value and moves, the entries it leaves in the
 * transposition table, and the board, which must come back unchanged. Recorded values fix small
 * searches from the start, a minimax without pruning gives independent values, and planted table
 * entries show when a stored result is used in place of a search. The table persists between
 * searches within a test, so tests clear it where an earlier result could answer. A last test
 * checks the ordering of candidates by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "boards.h"
#include "engine/ai_state.h"
#include "engine/evaluation.h"
#include "engine/position_key.h"
#include "engine/search.h"
#include "engine/search_node.h"

namespace tavrin {
namespace {

using testing::squares;
using testing::start_board;

constexpr double INF = std::numeric_limits<double>::infinity();

// Googletest builds a new fixture for each test, so every test starts with an empty table. The
// fixed seed makes the keys the same on each run.
class Search : public ::testing::Test {
protected:
    void SetUp() override { ai.zob = zobrist_from_seed(20261216); }
    SearchResult run(Board& b, std::int32_t player, std::int32_t depth, double alpha = -INF, double beta = INF) {
        return search_position(ai, b, player, depth, alpha, beta);
    }
    // The qualified name is needed because this member hides the free function of the same name.
    std::uint64_t root_key(const Board& b, std::int32_t player) const { return tavrin::root_key(ai.zob, b, player); }

    AiState ai;
    // Refers into ai and must therefore be declared after it, since members are initialised in the
    // order of declaration.
    TranspositionTable& tt = ai.tt;
};

const std::vector<std::pair<int, int>> START_MOVES = {{3, 2}, {2, 3}, {5, 4}, {4, 5}};

TEST_F(Search, StartPositionDepthOneAndTwo) {
    Board b = start_board();
    SearchResult r1 = run(b, BLACK, 1);
    // The score of the board after (3,2). The four first moves mirror one another and tie, so all
    // four come back, in generation order.
    EXPECT_EQ(r1.value, -35.53583333333333);
    EXPECT_EQ(squares(r1.moves), START_MOVES);
    // Only the root is stored; the positions after the moves are leaves at depth 0 and leave no
    // entry.
    ASSERT_EQ(tt.size(), 1u);

    tt.clear();
    SearchResult r2 = run(b, BLACK, 2);
    EXPECT_EQ(r2.value, -14.566666666666666);
    EXPECT_EQ(squares(r2.moves), START_MOVES);
    EXPECT_EQ(b, start_board());
}

TEST_F(Search, DepthTwoStoresRootAndFourChildren) {
    Board b = start_board();
    const std::uint64_t root = root_key(b, BLACK);
    run(b, BLACK, 2);
    ASSERT_EQ(tt.size(), 5u);

    const std::optional<TTEntry> e = tt.lookup(root);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->flag, FLAG_EXACT);
    EXPECT_EQ(e->depth, 2);
    EXPECT_EQ(e->value, -14.566666666666666);
    EXPECT_EQ(squares(e->moves), START_MOVES);

    // The first child gets the full window and an exact value; the others are
    // searched with alpha already at that value and come back as upper bounds.
    const std::vector<Move> moves = legal_moves(b, BLACK);
    for (std::size_t i = 0; i < moves.size(); ++i) {
        // A child's key is derived from its parent's key, the mover, the square and the discs
        // turned, without reading the board after the move.
        const std::optional<TTEntry> c =
            tt.lookup(child_key(ai.zob, root, BLACK, moves[i].col, moves[i].row, moves[i].flips));
        ASSERT_TRUE(c.has_value()) << i;
        EXPECT_EQ(c->flag, i == 0 ? FLAG_EXACT : FLAG_UPPER) << i;
        EXPECT_EQ(c->depth, 1);
        EXPECT_EQ(c->value, -14.566666666666666);
        EXPECT_EQ(c->moves.size(), 1u);
    }
    EXPECT_EQ(squares(tt.lookup(child_key(ai.zob, root, BLACK, 3, 2, moves[0].flips))->moves),
              (std::vector<std::pair<int, int>>{{2, 2}}));
}

// Alpha already equals beta, so the search stops after one candidate. The board must be restored
// on that early way out too.
TEST_F(Search, EmptyWindowSearchesOnlyTheFirstCandidate) {
    for (const auto& pos : testing::random_positions(7, 3)) {
        Board b = pos.board;
        SearchResult r = run(b, pos.player, 3, 5.0, 5.0);
        ASSERT_EQ(r.moves.size(), 1u);
        EXPECT_EQ(b, pos.board);
    }
}

TEST_F(Search, DepthZeroAndNoMoveAreStaticAndStoreNothing) {
    Board b = start_board();
    SearchResult leaf = run(b, WHITE, 0);
    EXPECT_EQ(leaf.value, evaluate(b, WHITE));
    EXPECT_TRUE(leaf.moves.empty());

    Board stuck = testing::board_with({{0, 0}}, {{1, 0}, {7, 7}});
    SearchResult none = run(stuck, WHITE, 4);
    // White cannot move, so the depth of 4 goes unused and the turn does not pass to black: the
    // node gets its finished-game score, one disc against two.
    EXPECT_EQ(none.value, -100001.0);
    EXPECT_TRUE(none.moves.empty());
    EXPECT_EQ(tt.size(), 0u);
}

TEST_F(Search, FailSoftBelowAlphaAndStoredAsUpperBound) {
    Board b = start_board();
    // Black's best value lies below alpha 0, so it is returned as found but stored only as an
    // upper bound.
    SearchResult r = run(b, BLACK, 1, 0.0, 10.0);
    EXPECT_EQ(r.value, -35.53583333333333);  // not clamped to alpha
    EXPECT_EQ(tt.lookup(root_key(b, BLACK))->flag, FLAG_UPPER);
}

// The search must leave the board as it found it and agree with a plain
// minimax (no pruning, no table) on the value, for every window.
double plain_minimax(Board& b, std::int32_t p, int depth) {
    if (depth == 0) return evaluate(b, p);
    std::vector<Move> moves = legal_moves(b, p);
    // A side without a move ends the line with the static score, as in the search; passing the
    // turn here would make the two disagree.
    if (moves.empty()) return evaluate(b, p);
    double best = p == BLACK ? -INF : INF;
    for (const Move& m : moves) {
        apply_move(b, p, m);
        const double v = plain_minimax(b, opponent(p), depth - 1);
        undo_move(b, p, m);
        best = p == BLACK ? std::max(best, v) : std::min(best, v);
    }
    return best;
}

TEST_F(Search, FullWindowValueEqualsPlainMinimax) {
    int checked = 0;
    for (const auto& pos : testing::random_positions(99, 4)) {
        // Takes positions 0, 5, 10 and so on, since minimax without pruning is slow.
        if (checked++ % 5 != 0) continue;
        // Entries from an earlier position must not answer for this one, or the comparison would
        // test the table instead of the search.
        tt.clear();
        Board b = pos.board;
        const double expect = plain_minimax(b, pos.player, 3);
        EXPECT_EQ(run(b, pos.player, 3).value, expect);
        EXPECT_EQ(b, pos.board);
    }
}

TEST_F(Search, ProbeAnswersFromDeepEnoughEntries) {
    Board b = start_board();
    const std::uint64_t root = root_key(b, BLACK);
    // Neither 123.5 nor a move to (7,7) can come from searching the start position, so getting
    // them back proves that the table answered.
    tt.store(root, TTEntry{123.5, FLAG_EXACT, 5, {{7, 7}}});
    SearchResult r = run(b, BLACK, 3);
    EXPECT_EQ(r.value, 123.5);
    EXPECT_EQ(squares(r.moves), (std::vector<std::pair<int, int>>{{7, 7}}));

    // Depth 3 is too shallow for a search of depth 5, so the planted entry is ignored and then
    // overwritten.
    tt.store(root, TTEntry{123.5, FLAG_EXACT, 3, {{7, 7}}});
    run(b, BLACK, 5);
    EXPECT_EQ(tt.lookup(root)->depth, 5);
    EXPECT_NE(tt.lookup(root)->value, 123.5);

    // A lower bound at or above beta answers; a foreign flag only answers an
    // already empty window.
    tt.store(root, TTEntry{50.0, FLAG_LOWER, 9, {{0, 0}}});
    EXPECT_EQ(run(b, BLACK, 2, -INF, 50.0).value, 50.0);
    tt.clear();
    // The flag 'x' is none of the known kinds. Its value serves when alpha and beta are both 3,
    // but with the full window the position is searched.
    tt.store(root, TTEntry{50.0, 'x', 9, {{0, 0}}});
    EXPECT_EQ(run(b, BLACK, 2, 3.0, 3.0).value, 50.0);
    EXPECT_EQ(run(b, BLACK, 2).value, -14.566666666666666);
}

// Both rank sorts against std::stable_sort of the indices: best score first
// (highest for black, lowest for white), equal scores in generation order.
// Scores come from a few values so that ties are common, with finished-game
// values among them, for every count of candidates a node can have.
TEST(CandidateOrder, BothSortsAreTheStableSortByScore) {
    const double values[] = {-100003.0, -35.5, -2.25, 0.0, 0.0, 7.125, 217.0, 100005.0};
    std::mt19937_64 rng(20261218);
    for (int n = 1; n <= detail::MAX_MOVES; ++n) {
        for (int round = 0; round < 20; ++round) {
            double score[detail::MAX_MOVES];
            // Uses only the first 1 to 8 values. With a spread of 1 all scores are equal and the
            // order must be 0, 1, 2 and so on.
            const int spread = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < n; ++i) score[i] = values[rng() % static_cast<unsigned>(spread)];
            for (const bool black : {true, false}) {
                std::vector<int> want(static_cast<std::size_t>(n));
                for (int i = 0; i < n; ++i) want[static_cast<std::size_t>(i)] = i;
                // The comparison is strict, so ties keep their index order: scores 0, 7.125, 0
                // give 1, 0, 2 for black and 0, 2, 1 for white.
                std::stable_sort(want.begin(), want.end(),
                                 [&](int a, int b) { return black ? score[a] > score[b] : score[a] < score[b]; });
                std::uint8_t scalar[detail::MAX_MOVES], quad[detail::MAX_MOVES];
                if (black) {
                    detail::sort_candidates<true>(score, n, scalar);
                    detail::sort_candidates_quad<true>(score, n, quad);
                } else {
                    detail::sort_candidates<false>(score, n, scalar);
                    detail::sort_candidates_quad<false>(score, n, quad);
                }
                for (int i = 0; i < n; ++i) {
                    ASSERT_EQ(scalar[i], want[static_cast<std::size_t>(i)]) << "scalar, n " << n << ", place " << i;
                    ASSERT_EQ(quad[i], want[static_cast<std::size_t>(i)]) << "quad, n " << n << ", place " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tavrin
