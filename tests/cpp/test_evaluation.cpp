#include <gtest/gtest.h>

#include <string>

#include "boards.h"
#include "engine/evaluation.h"

namespace tavrin {
namespace {

using testing::board_with;
using testing::start_board;

Board full_board_33_black() {
    Board b{};
    for (int i = 0; i < 64; ++i) b[i / 8][i % 8] = i < 33 ? BLACK : WHITE;
    return b;
}

void expect_same_bits(double got, double want, const std::string& what) {
    EXPECT_EQ(testing::bits(got), testing::bits(want)) << what << ": got " << got << ", want " << want;
}

TEST(Evaluate, KnownPositions) {
    Board after_d3 = start_board();
    after_d3[2][3] = BLACK;
    after_d3[3][3] = BLACK;
    const Board black_only = board_with({{3, 3}, {4, 4}, {3, 4}, {4, 3}, {2, 2}}, {});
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

}  // namespace
}  // namespace tavrin
