// The benchmark suite at a low depth. The pinned signature and table size
// move whenever anything changes what the search does, in either engine.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "bench/suite.h"
#include "engine/ai_state.h"
#include "engine/position_key.h"
#include "engine/search.h"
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
    init_zobrist_from_seed(20261216);
    tt_clear();
    reference::tt_clear();
    reference::g_nodes = 0;
    Signature fast, ref;
    for (std::size_t i = 0; i < suite.boards.size(); ++i) {
        Board a = suite.boards[i];
        Board b = suite.boards[i];
        const std::uint64_t key = root_key(a, suite.players[i]);
        const SearchResult r = minimax(a, suite.players[i], 4, -INF, INF, key);
        const reference::SearchResult q = reference::minimax(b, suite.players[i], 4, -INF, INF, key);
        fast.result(r.value, r.moves);
        ref.result(q.value, q.moves);
    }
    EXPECT_EQ(fast.h, ref.h);
    EXPECT_EQ(tt_size(), reference::tt.size());
    EXPECT_EQ(fast.h, 0x10d1be31c5a86fc4ull) << std::hex << fast.h;
    EXPECT_EQ(tt_size(), 2370u);
    EXPECT_EQ(reference::g_nodes, 6575u);
    tt_clear();
    reference::tt_clear();
}

}  // namespace
}  // namespace tavrin
