// Stable discs are a claim about every future of a position: checked along
// seeded random games, where no disc counted stable may ever turn.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "boards.h"
#include "engine/bitboard.h"
#include "engine/board_rules.h"
#include "engine/stability.h"

namespace tavrin {
namespace {

Bitboard discs_of(const Board& b, std::int32_t player) {
    const Position p = position_of(b);
    return player == BLACK ? p.black : p.white;
}

TEST(Stability, NoStableDiscEverTurns) {
    std::mt19937 rng(5);
    int counted = 0;
    for (const testing::Position& start : testing::random_positions(3, 12)) {
        for (std::int32_t side : {BLACK, WHITE}) {
            const Bitboard stable = stable_discs(discs_of(start.board, side), discs_of(start.board, opponent(side)));
            ASSERT_EQ(stable & ~discs_of(start.board, side), 0u);
            counted += std::popcount(stable);
            // A few random continuations to the end of the game.
            for (int run = 0; run < 3; ++run) {
                Board b = start.board;
                std::int32_t p = start.player;
                for (;;) {
                    const std::vector<Move> moves = legal_moves(b, p);
                    if (moves.empty()) {
                        if (legal_moves(b, opponent(p)).empty()) break;
                        p = opponent(p);
                        continue;
                    }
                    apply_move(b, p, moves[rng() % moves.size()]);
                    p = opponent(p);
                    ASSERT_EQ(stable & ~discs_of(b, side), 0u) << "a stable disc turned";
                }
            }
        }
    }
    // The games reach the stage where discs become stable.
    EXPECT_GT(counted, 1000);
}

TEST(Stability, CornersEdgesAndFullLines) {
    struct Case {
        const char* name;
        Bitboard own, opp, stable;
    };
    const Case cases[] = {
        {"a lone corner", 0x1, 0x2, 0x1},
        {"an edge run from the corner", 0x7, 0x8, 0x7},
        {"an edge disc away from corners", 0x8, 0x10, 0},
        {"a full inner row", 0xFF00, 0x1, 0},
        {"the whole board", ~Bitboard{0} >> 1, Bitboard{1} << 63, ~Bitboard{0} >> 1},
        {"no discs", 0, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(stable_discs(c.own, c.opp), c.stable) << c.name;
}

}  // namespace
}  // namespace tavrin
