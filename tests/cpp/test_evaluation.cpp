/*
 * Checks the evaluation in two ways. Hand-made boards are scored for different side codes and
 * compared bit for bit with recorded values, so even a change in the order of floating-point
 * operations would show. The positional weights, which the engine sums over whole bitboards, are
 * compared with a plain loop over SCORES on chosen sets, on random positions and on the flips of
 * their legal moves.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "boards.h"
#include "engine/evaluation.h"
#include "engine/flips.h"

namespace tavrin {
namespace {

using testing::board_with;
using testing::start_board;

// Squares 0 to 32 are black and 33 to 63 white, so black leads 33 to 31. With a side given and no
// move left, the expected score is 100000 plus that lead of 2, hence 100002.
Board full_board_33_black() {
    Board b{};
    for (int i = 0; i < 64; ++i) b[i / 8][i % 8] = i < 33 ? BLACK : WHITE;
    return b;
}

// Equality of doubles would accept -0.0 for 0.0; comparing the bits does not, and it allows no
// rounding tolerance.
void expect_same_bits(double got, double want, const std::string& what) {
    EXPECT_EQ(testing::bits(got), testing::bits(want)) << what << ": got " << got << ", want " << want;
}

TEST(Evaluate, KnownPositions) {
    Board after_d3 = start_board();
    after_d3[2][3] = BLACK;
    after_d3[3][3] = BLACK;
    const Board black_only = board_with({{3, 3}, {4, 4}, {3, 4}, {4, 3}, {2, 2}}, {});
    // Coordinates are (column, row). Black can play (2,0) over white's (1,0), so black gets an
    // ordinary score. White has no move, and one disc against two gives -100000 - 1 = -100001.
    const Board three_discs = board_with({{0, 0}}, {{1, 0}, {7, 7}});

    struct Case {
        const char* name;
        Board board;
        std::int32_t player;
        double value;
    } cases[] = {
        {"empty, side 0", Board{}, 0, 0.0},
        {"empty, black", Board{}, 1, 0.0},
        {"empty, white", Board{}, 2, 0.0},
        {"start, side 0", start_board(), 0, 0.0},
        {"start, black", start_board(), 1, 0.0},
        {"start, white", start_board(), 2, 0.0},
        {"after (3,2), side 0", after_d3, 0, -35.53583333333333},
        {"after (3,2), black", after_d3, 1, -35.53583333333333},
        {"after (3,2), white", after_d3, 2, -35.53583333333333},
        {"black only, black", black_only, 1, 100005.0},
        {"black only, white", black_only, 2, 100005.0},
        {"black only, side 0", black_only, 0, -59.22638888888889},
        {"full board, black", full_board_33_black(), 1, 100002.0},
        {"full board, white", full_board_33_black(), 2, 100002.0},
        {"full board, side 0", full_board_33_black(), 0, 40.0},
        {"three discs, side 0", three_discs, 0, 217.0},
        {"three discs, black", three_discs, 1, 217.0},
        {"three discs, white to move cannot", three_discs, 2, -100001.0},
        {"any other side code reads white's mobility", three_discs, 7, -100001.0},
    };
    for (const Case& c : cases) expect_same_bits(evaluate(c.board, c.player), c.value, c.name);
}

// Neither side can move, so this is a finished game, but with one disc each no 100000 is added for
// either side.
TEST(Evaluate, EqualDiscsWithoutMoveIsExactlyZero) {
    Board b{};
    b[0][0] = BLACK;
    b[7][7] = WHITE;
    const double v = evaluate(b, BLACK);
    expect_same_bits(v, 0.0, "equal discs, no move");
    EXPECT_FALSE(std::signbit(v));
}

TEST(Evaluate, OddCodesCountForNobody) {
    Board with_odd = start_board();
    with_odd[0][0] = 3;
    with_odd[7][7] = -5;
    // Corners are worth 100 each; as odd codes they only change mobility
    // walks that reach them, which none does from the centre.
    expect_same_bits(evaluate(with_odd, 0), evaluate(start_board(), 0), "odd corners");
}

// The weighted sum of a set's squares read square by square from SCORES.
std::int32_t literal_weight(Bitboard set) {
    std::int32_t w = 0;
    for (int sq = 0; sq < 64; ++sq)
        if (set & square_bit(sq)) w += SCORES[sq / 8][sq % 8];
    return w;
}

constexpr Bitboard CORNERS = square_bit(0) | square_bit(7) | square_bit(56) | square_bit(63);

// The class sums over weights plus one against the square-by-square sums:
// hand-picked sets (every class alone, all of them, none), then random
// positions, with the discs of every legal move's flips for the corner-free
// sum, the sets the search hands it.
TEST(Evaluate, ClassSumsMatchTheSquareBySquareSum) {
    // The sixteen central squares, columns 2 to 5 of rows 2 to 5. The last three masks in the list
    // are the squares diagonally next to the corners, the edge squares beside the corners, and the
    // edge squares two away from them.
    const Bitboard inner = 0x00003C3C3C3C0000ull;
    const Bitboard cases[] = {0,
                              ~Bitboard{0},
                              CORNERS,
                              inner,
                              ~inner,
                              ~CORNERS,
                              0x8100000000000081ull ^ ~Bitboard{0},
                              0x0042000000004200ull,
                              0x4281000000008142ull,
                              0x2400810000810024ull};
    for (const Bitboard set : cases) {
        const Bitboard other = ~set;
        // With the complement as white, every square counts for exactly one side, so a wrong
        // weight on any square of the set cannot hide.
        EXPECT_EQ(positional_difference(Position{set, other, 0}), literal_weight(set) - literal_weight(other)) << set;
        EXPECT_EQ(positional_difference(Position{set, 0, 0}), literal_weight(set)) << set;
        // The corner-free sum may only be given sets without corners, so they are masked off on
        // both sides of the comparison.
        EXPECT_EQ(detail::cornerless_weight(set & ~CORNERS), literal_weight(set & ~CORNERS)) << set;
    }
    std::mt19937_64 rng(20261218);
    int flip_sets = 0;
    for (int round = 0; round < 2000; ++round) {
        const Bitboard occupied = rng() | rng();  // about three quarters full
        const Bitboard black = occupied & rng();
        const Bitboard white = occupied & ~black;
        EXPECT_EQ(positional_difference(Position{black, white, 0}), literal_weight(black) - literal_weight(white));
        const Bitboard cornerless = rng() & ~CORNERS;
        EXPECT_EQ(detail::cornerless_weight(cornerless), literal_weight(cornerless));
        // Each turn takes the lowest set bit as the move square, and moves &= moves - 1 then
        // clears it: 1100 becomes 1000, then 0.
        for (Bitboard moves = legal_moves(black, white); moves; moves &= moves - 1) {
            const Bitboard flips = collect_flips(black, white, std::countr_zero(moves));
            // A corner has no square beyond it in any direction, so it can never lie between two
            // discs and be turned. The corner-free sum relies on that.
            ASSERT_EQ(flips & CORNERS, 0u);
            EXPECT_EQ(detail::cornerless_weight(flips), literal_weight(flips));
            ++flip_sets;
        }
    }
    // Keeps the test from passing emptily if the random positions gave few or no legal moves.
    EXPECT_GT(flip_sets, 1000);
}

}  // namespace
}  // namespace tavrin
