#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "boards.h"
#include "engine/bitboard.h"
#include "engine/flips.h"
#include "engine/kernels.h"
#include "tests/reference/rules.h"

namespace tavrin {
namespace {

#if TAVRIN_HAVE_V3
TAVRIN_V3_TARGET Bitboard flips_by_line_masks(Bitboard own, Bitboard opp, int sq) {
    return collect_flips_lines(own, opp, sq);
}
#endif

// The choice of kernels against what the processor reports and what the
// environment asks; make test-cpp runs the whole suite once each way.
TEST(Kernels, ChosenByTheProcessorUnlessForcedToTheBaseline) {
    const char* forced = std::getenv("TAVRIN_KERNELS");
    if (forced != nullptr && std::strcmp(forced, "baseline") == 0) {
        EXPECT_EQ(active_kernels(), Kernels::baseline);
        return;
    }
#if TAVRIN_HAVE_V3 && defined(__GNUC__) && !defined(__clang__)
    __builtin_cpu_init();
    const bool v3 = __builtin_cpu_supports("x86-64-v3");
    EXPECT_EQ(active_kernels(), v3 ? Kernels::x86_64_v3 : Kernels::baseline);
#endif
    EXPECT_STREQ(kernels_name(active_kernels()), active_kernels() == Kernels::x86_64_v3 ? "x86-64-v3" : "baseline");
}

// Flips of both kernels against the array rules, on every empty square of
// positions from random games, some with odd codes (an opponent disc for
// both sides), and on random masks beside them, where runs of every length
// meet every edge; a square where the rules find no move turns nothing.
TEST(Kernels, FlipsByLineMasksMatchTheBoardRules) {
#if TAVRIN_HAVE_V3
    const bool v3 = active_kernels() == Kernels::x86_64_v3;
#endif
    std::mt19937_64 rng(91);
    std::vector<Board> boards;
    for (const auto& p : testing::random_positions(11, 30)) {
        Board b = p.board;
        if (rng() % 4 == 0) b[rng() % 8][rng() % 8] = rng() % 2 ? 3 : -7;
        boards.push_back(b);
    }
    for (int k = 0; k < 2000; ++k) {
        Board b{};
        for (auto& row : b)
            for (auto& cell : row) cell = static_cast<std::int32_t>(rng() % 3);
        boards.push_back(b);
    }
    int checked = 0;
    for (const Board& b : boards) {
        const Position pos = position_of(b);
        for (std::int32_t player : {BLACK, WHITE}) {
            const Bitboard own = player == BLACK ? pos.black : pos.white;
            const Bitboard opp = (player == BLACK ? pos.white : pos.black) | pos.odd;
            for (int sq = 0; sq < 64; ++sq) {
                const Coord c = coord_of(sq);
                if (b[c.row][c.col] != EMPTY) continue;
                Bitboard want = 0;
                for (const Coord& f : reference::collect_flips(b, player, c.col, c.row))
                    want |= square_bit(square_of(f.col, f.row));
                ASSERT_EQ(collect_flips(own, opp, sq), want) << sq;
#if TAVRIN_HAVE_V3
                if (v3) {
                    ASSERT_EQ(flips_by_line_masks(own, opp, sq), want) << sq;
                }
#endif
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 100000);
}

}  // namespace
}  // namespace tavrin
