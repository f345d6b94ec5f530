// The benchmark suite at a low depth. The pinned signature and table size
// move whenever anything changes what the search does, in either engine.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/ai_state.h"
#include "engine/position_key.h"
#include "engine/search.h"
#include "tests/reference/search.h"
#include "tests/reference/table.h"

namespace tavrin {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct Suite {
    std::vector<Board> boards;
    std::vector<std::int32_t> players;
};

Suite read_suite() {
    Suite s;
    std::ifstream in(TAVRIN_BENCH_POSITIONS);
    std::string cells;
    std::int32_t player;
    while (in >> cells >> player) {
        Board b{};
        for (int i = 0; i < 64; ++i) b[i / 8][i % 8] = cells[i] == 'X' ? BLACK : cells[i] == 'O' ? WHITE : EMPTY;
        s.boards.push_back(b);
        s.players.push_back(player);
    }
    return s;
}

// The same FNV-1a as bench_engine and bench.py.
struct Signature {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void bytes(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            h ^= static_cast<std::uint8_t>(v >> (8 * i));
            h *= 0x100000001b3ull;
        }
    }
    void result(double value, const std::vector<Coord>& moves) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        bytes(bits, 8);
        bytes(moves.size(), 4);
        for (const Coord& c : moves) {
            bytes(static_cast<std::uint32_t>(c.col), 4);
            bytes(static_cast<std::uint32_t>(c.row), 4);
        }
    }
};

TEST(BenchSuite, DepthFourSignatureIsPinned) {
    const Suite suite = read_suite();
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
