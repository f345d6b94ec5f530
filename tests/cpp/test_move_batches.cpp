#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "boards.h"
#include "engine/bitboard.h"
#include "engine/move_generation.h"
#include "tests/reference/rules.h"

namespace tavrin {
namespace {

// The batch of move squares, in whichever form this processor runs and in
// the portable one, against the reference rules one position at a time; odd
// batch sizes leave one position for the single-position path.
TEST(Rules, BatchedMoveSquaresMatchTheBoardRules) {
    std::mt19937 rng(77);
    std::vector<Position> positions;
    std::vector<Board> boards;
    for (const auto& p : testing::random_positions(5, 20)) {
        Board b = p.board;
        if (rng() % 4 == 0) b[rng() % 8][rng() % 8] = rng() % 2 ? 3 : -7;
        boards.push_back(b);
        positions.push_back(position_of(b));
    }
    for (int n : {1, 2, 7, 64}) {
        for (std::size_t start = 0; start + n <= positions.size(); start += n) {
            MovePair fast[64], portable[64];
            legal_moves_both_each(&positions[start], n, fast);
            legal_moves_both_each_portable(&positions[start], n, portable);
            for (int i = 0; i < n; ++i) {
                Bitboard want_black = 0, want_white = 0;
                for (const auto& m : reference::legal_moves(boards[start + i], BLACK))
                    want_black |= square_bit(square_of(m.col, m.row));
                for (const auto& m : reference::legal_moves(boards[start + i], WHITE))
                    want_white |= square_bit(square_of(m.col, m.row));
                ASSERT_EQ(fast[i].black, want_black) << start + i;
                ASSERT_EQ(fast[i].white, want_white) << start + i;
                ASSERT_EQ(portable[i].black, want_black) << start + i;
                ASSERT_EQ(portable[i].white, want_white) << start + i;
            }
        }
    }
}

}  // namespace
}  // namespace tavrin
