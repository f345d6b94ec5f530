// The benchmark suite at a low depth. The pinned signature and table size
// move whenever anything changes what the search does, in either engine.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "bench/suite.h"
#include "engine/ai_state.h"
#include "engine/search.h"
#include "tests/reference/position_key.h"
#include "tests/reference/search.h"
#include "tests/reference/table.h"

namespace tavrin {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

using bench::Signature;
using bench::Suite;

TEST(BenchSuite, DepthFourSignatureIsPinned) {
    const Suite suite = bench::read_suite(TAVRIN_BENCH_POSITIONS);
    ASSERT_EQ(suite.boards.size(), 20u);
    AiState ai;
    ai.zob = zobrist_from_seed(20261216);
    // The reference engine keeps its state in globals, so it gets the same keys and starts with an
    // empty table and a zero node count; otherwise earlier tests could alter the totals below.
    reference::g_zob = ai.zob;
    reference::tt_clear();
    reference::g_nodes = 0;
    Signature fast, ref;
    // Neither table is cleared between positions, so entries carry over and the suite's order can
    // affect the pinned numbers.
    for (std::size_t i = 0; i < suite.boards.size(); ++i) {
        Board a = suite.boards[i];
        Board b = suite.boards[i];
        const SearchResult r = search_position(ai, a, suite.players[i], 4, -INF, INF);
        const reference::SearchResult q =
            reference::minimax(b, suite.players[i], 4, -INF, INF, reference::root_key(b, suite.players[i]));
        fast.result(r.value, r.moves);
        ref.result(q.value, q.moves);
    }
    // The engines are compared with each other before the pinned values: a change made alike in
    // both passes here and fails only against the constants.
    EXPECT_EQ(fast.h, ref.h);
    EXPECT_EQ(ai.tt.size(), reference::tt.size());
    EXPECT_EQ(fast.h, 0x10d1be31c5a86fc4ull) << std::hex << fast.h;
    EXPECT_EQ(ai.tt.size(), 2370u);
    EXPECT_EQ(reference::g_nodes, 6575u);
    reference::tt_clear();
}

}  // namespace
}  // namespace tavrin
