/*
 * Tests the move rules on arrays of cells: which squares are legal, which discs turn and in what
 * order, and what apply_move and undo_move leave behind. Squares are written as (column, row),
 * while the board is indexed by row first. The order of moves and flips is checked as well as
 * their content.
 */
#include <gtest/gtest.h>

#include <vector>

#include "boards.h"
#include "engine/board_rules.h"

namespace tavrin {
namespace {

using testing::board_with;
using testing::squares;
using testing::start_board;

TEST(Rules, StartPositionMovesInRowMajorOrder) {
    const Board b = start_board();
    const std::vector<Move> moves = legal_moves(b, BLACK);
    ASSERT_EQ(moves.size(), 4u);
    // Row-major order goes by row, then column: row 2 gives (3,2), row 3 (2,3), row 4 (5,4) and
    // row 5 (4,5).
    const std::pair<int, int> expect_sq[] = {{3, 2}, {2, 3}, {5, 4}, {4, 5}};
    const std::pair<int, int> expect_flip[] = {{3, 3}, {3, 3}, {4, 4}, {4, 4}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::make_pair(moves[i].col, moves[i].row), expect_sq[i]);
        EXPECT_EQ(squares(moves[i].flips), (std::vector<std::pair<int, int>>{expect_flip[i]}));
    }
    EXPECT_EQ(mobility(b, BLACK), 4);
    EXPECT_EQ(mobility(b, WHITE), 4);
}

TEST(Rules, FlipsFollowDirectionOrderNearestFirst) {
    const Board b = board_with({{6, 3}, {3, 5}, {1, 3}}, {{4, 3}, {5, 3}, {3, 4}, {2, 3}, {3, 2}});
    // From (3,3) the run to the right turns (4,3) and (5,3), the one below (3,4) and the one to
    // the left (2,3). Upwards, (3,2) is followed by an empty cell, so it stays.
    EXPECT_EQ(squares(collect_flips(b, BLACK, 3, 3)),
              (std::vector<std::pair<int, int>>{{4, 3}, {5, 3}, {3, 4}, {2, 3}}));
    const std::vector<Move> moves = legal_moves(b, BLACK);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(std::make_pair(moves[0].col, moves[0].row), std::make_pair(3, 3));
    // A square counts once however many directions capture.
    EXPECT_EQ(mobility(b, BLACK), 1);
}

TEST(Rules, RunsThatEndOnEmptyOrEdgeCaptureNothing) {
    // (1,0) and (2,0) white after black's (0,0): black at (3,0) captures both;
    // at (4,0) the run is broken by an empty cell; white's (7,7) has no run at all.
    const Board b = board_with({{0, 0}}, {{1, 0}, {2, 0}, {7, 7}});
    EXPECT_EQ(squares(collect_flips(b, BLACK, 3, 0)), (std::vector<std::pair<int, int>>{{2, 0}, {1, 0}}));
    EXPECT_TRUE(collect_flips(b, BLACK, 4, 0).empty());
    // From (6,6) the run over white's (7,7) leaves the board before it meets a black disc.
    EXPECT_TRUE(collect_flips(b, BLACK, 6, 6).empty());
    EXPECT_EQ(mobility(Board{}, BLACK), 0);
    EXPECT_TRUE(legal_moves(Board{}, WHITE).empty());
}

TEST(Rules, OddCellCodesAreOpponentsForBothAndComeBackAsOpponent) {
    // The smallest value is written as a subtraction because 2147483648 does not fit an int, and a
    // wider type would break the deduction of the list.
    for (std::int32_t odd : {3, -1, 2147483647, -2147483647 - 1}) {
        // Row 0: empty, odd, black, white.
        Board b{};
        b[0][1] = odd;
        b[0][2] = BLACK;
        b[0][3] = WHITE;

        // Black has (0,0) over the odd cell, and (4,0) over white's (3,0).
        const std::vector<Move> black = legal_moves(b, BLACK);
        ASSERT_EQ(black.size(), 2u);
        EXPECT_EQ(std::make_pair(black[0].col, black[0].row), std::make_pair(0, 0));
        EXPECT_EQ(squares(black[0].flips), (std::vector<std::pair<int, int>>{{1, 0}}));

        const std::vector<Move> white = legal_moves(b, WHITE);
        ASSERT_EQ(white.size(), 1u);
        // White's run from (0,0) crosses the odd cell and black's (2,0) and ends at white's (3,0),
        // so both turn.
        EXPECT_EQ(squares(white[0].flips), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}}));
        EXPECT_EQ(mobility(b, BLACK), 2);
        EXPECT_EQ(mobility(b, WHITE), 1);

        Board after_black = b;
        apply_move(after_black, BLACK, black[0]);
        EXPECT_EQ(after_black[0][1], BLACK);
        // Undo keeps no record of the earlier codes: it writes the mover's opponent into every
        // turned cell, so the odd code is lost.
        undo_move(after_black, BLACK, black[0]);
        EXPECT_EQ(after_black[0][0], EMPTY);
        EXPECT_EQ(after_black[0][1], WHITE) << "a turned odd cell is taken back as the opponent's disc";

        Board after_white = b;
        apply_move(after_white, WHITE, white[0]);
        undo_move(after_white, WHITE, white[0]);
        EXPECT_EQ(after_white[0][1], BLACK);
        EXPECT_EQ(after_white[0][2], BLACK);
    }
}

// Exact restoration holds here because cells with ordinary codes can only have been the opponent's
// before they turned.
TEST(Rules, ApplyThenUndoRestoresRandomPositions) {
    for (const auto& pos : testing::random_positions(12345, 50)) {
        for (const Move& m : legal_moves(pos.board, pos.player)) {
            Board copy = pos.board;
            apply_move(copy, pos.player, m);
            EXPECT_EQ(copy[m.row][m.col], pos.player);
            undo_move(copy, pos.player, m);
            ASSERT_EQ(copy, pos.board);
        }
    }
}

}  // namespace
}  // namespace tavrin
