// The bitboard engine against the literal array engine, fed the same calls
// in the same order with the same keys: every value, every move list, the
// board each search leaves behind, and at the end the whole table.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "boards.h"
#include "engine/ai_state.h"
#include "engine/position_key.h"
#include "engine/search.h"
#include "tests/reference/position_key.h"
#include "tests/reference/rules.h"
#include "tests/reference/search.h"
#include "tests/reference/table.h"

namespace tavrin {
namespace {

using testing::bits;

constexpr double INF = std::numeric_limits<double>::infinity();

std::string describe(const Board& b, std::int32_t player, std::int32_t depth, double alpha, double beta) {
    std::string s = "player " + std::to_string(player) + " depth " + std::to_string(depth) + " window (" +
                    std::to_string(alpha) + ", " + std::to_string(beta) + ")\n";
    for (const auto& row : b) {
        for (std::int32_t v : row) s += v == 0 ? '.' : v == 1 ? 'X' : v == 2 ? 'O' : '?';
        s += '\n';
    }
    return s;
}

struct Call {
    Board board;
    std::int32_t player;
    std::int32_t depth;
    double alpha;
    double beta;
};

constexpr std::int32_t ODD_CODES[] = {3, -1, 7, 2147483647, -2147483647 - 1};

// Seeded random play over the reference rules, every phase of the game.
// About one call in twenty carries odd cell codes, about one in twenty has a
// side to move without a move, and a few have a side code other than 1 and 2,
// most of these with discs of that code and so with moves.
std::vector<Call> make_calls(unsigned seed, int count) {
    std::mt19937 rng(seed);
    std::vector<testing::Position> pool = testing::random_positions(seed, 60);
    std::vector<testing::Position> stuck;
    for (const auto& p : pool) {
        const std::int32_t other = opponent(p.player);
        if (reference::legal_moves(p.board, other).empty()) stuck.push_back({p.board, other});
    }
    // Full boards and positions the random games ended in count as stuck too.
    Board full{};
    for (int i = 0; i < 64; ++i) full[i / 8][i % 8] = (i * 7) % 3 == 0 ? WHITE : BLACK;
    stuck.push_back({full, BLACK});
    stuck.push_back({testing::board_with({{0, 0}}, {{1, 0}, {7, 7}}), WHITE});

    std::uniform_real_distribution<double> centre(-300.0, 300.0);
    std::vector<Call> calls;
    while (static_cast<int>(calls.size()) < count) {
        const int kind = static_cast<int>(rng() % 100);
        testing::Position p = kind < 5 ? stuck[rng() % stuck.size()] : pool[rng() % pool.size()];
        if (kind >= 5 && kind < 10) {
            const int n = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < n; ++k) p.board[rng() % 8][rng() % 8] = ODD_CODES[rng() % 5];
        }
        if (kind == 10) p.player = 0;
        if (kind == 11) p.player = 3;
        if (kind >= 12 && kind < 15) {
            // Side code 3 with discs of its own, so that it has moves to make.
            p.player = 3;
            for (int k = 0; k < 6; ++k) {
                std::int32_t& cell = p.board[rng() % 8][rng() % 8];
                if (cell != EMPTY) cell = 3;
            }
        }
        const std::int32_t depth = static_cast<std::int32_t>(rng() % 6);
        double alpha = -INF, beta = INF;
        switch (rng() % 5) {
            case 0: break;  // full window
            case 1: {       // narrow
                const double c = centre(rng);
                alpha = c - 0.5;
                beta = c + 0.5;
                break;
            }
            case 2: {  // empty or inverted
                alpha = centre(rng);
                beta = rng() % 2 ? alpha : alpha - 10.0;
                break;
            }
            case 3: {  // integral bounds, the values finished positions take
                alpha = std::round(centre(rng));
                beta = alpha + static_cast<double>(rng() % 40);
                if (rng() % 4 == 0) {
                    alpha = -100000.0 - static_cast<double>(rng() % 10);
                    beta = 100000.0 + static_cast<double>(rng() % 10);
                }
                break;
            }
            default: {  // one side open
                if (rng() % 2)
                    alpha = centre(rng);
                else
                    beta = centre(rng);
            }
        }
        calls.push_back({p.board, p.player, depth, alpha, beta});
    }
    return calls;
}

void expect_same_tables(const TranspositionTable& tt) {
    ASSERT_EQ(tt.size(), reference::tt.size());
    for (const auto& [key, want] : reference::tt) {
        const std::optional<TTEntry> got = tt.lookup(key);
        ASSERT_TRUE(got.has_value()) << "key " << key;
        EXPECT_EQ(bits(got->value), bits(want.value)) << "key " << key;
        EXPECT_EQ(got->flag, want.flag) << "key " << key;
        EXPECT_EQ(got->depth, want.depth) << "key " << key;
        EXPECT_EQ(got->moves, want.moves) << "key " << key;
    }
}

// The reference takes the state's keys. With every key zero the engine's
// entry point would draw keys, so those calls go to the search under the
// keys as they are.
void run_both(AiState& ai, const std::vector<Call>& calls) {
    reference::g_zob = ai.zob;
    const bool zero_keys = ai.zob.all_zero();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        Board fast_board = c.board;
        Board ref_board = c.board;
        const std::uint64_t key = reference::root_key(c.board, c.player);
        ASSERT_EQ(key, root_key(ai.zob, c.board, c.player));
        const SearchResult got = zero_keys ? minimax(ai, fast_board, c.player, c.depth, Window{c.alpha, c.beta}, key)
                                           : search_position(ai, fast_board, c.player, c.depth, c.alpha, c.beta);
        const reference::SearchResult want = reference::minimax(ref_board, c.player, c.depth, c.alpha, c.beta, key);
        ASSERT_EQ(bits(got.value), bits(want.value))
            << "call " << i << ": " << got.value << " vs " << want.value << "\n"
            << describe(c.board, c.player, c.depth, c.alpha, c.beta);
        ASSERT_EQ(got.moves, want.moves) << "call " << i << "\n"
                                         << describe(c.board, c.player, c.depth, c.alpha, c.beta);
        ASSERT_EQ(fast_board, ref_board) << "call " << i << "\n"
                                         << describe(c.board, c.player, c.depth, c.alpha, c.beta);
    }
}

class Differential : public ::testing::Test {
protected:
    void SetUp() override { reference::tt_clear(); }
    void TearDown() override { reference::tt_clear(); }

    AiState ai;
};

TEST_F(Differential, SharedTableOverRandomCalls) {
    ai.zob = zobrist_from_seed(0x5eed);
    const std::vector<Call> calls = make_calls(31337, 3000);
    int odd = 0, stuck = 0, odd_side_moves = 0;
    for (const Call& c : calls) {
        bool has_odd = false;
        for (const auto& row : c.board)
            for (std::int32_t v : row) has_odd |= v != 0 && v != 1 && v != 2;
        odd += has_odd;
        const bool no_move = reference::legal_moves(c.board, c.player).empty();
        stuck += no_move;
        odd_side_moves += c.player != BLACK && c.player != WHITE && c.depth > 0 && !no_move;
    }
    EXPECT_GT(odd, 100);
    EXPECT_GT(stuck, 100);
    EXPECT_GT(odd_side_moves, 30) << odd_side_moves;
    run_both(ai, calls);
    expect_same_tables(ai.tt);
}

// With every key zero each position meets every other under key 0, so a
// node's own entry is rewritten by its children between its probe and its
// store: the case the remembered probe slot has to get right.
TEST_F(Differential, AllKeysZero) {
    run_both(ai, make_calls(4711, 400));
    expect_same_tables(ai.tt);
    EXPECT_EQ(ai.tt.size(), 1u);
}

// Entries the fast table already holds from a file, with foreign flags and
// moves off the board, answer both engines alike.
TEST_F(Differential, PreloadedForeignEntries) {
    ai.zob = zobrist_from_seed(99);
    std::mt19937 rng(5);
    const std::vector<Call> calls = make_calls(8080, 600);
    for (std::size_t i = 0; i < calls.size(); i += 3) {
        const std::uint64_t key = root_key(ai.zob, calls[i].board, calls[i].player);
        const std::uint8_t flags[] = {FLAG_EXACT, FLAG_LOWER, FLAG_UPPER, 'x'};
        std::vector<Coord> moves;
        const int n = static_cast<int>(rng() % 14);
        for (int k = 0; k < n; ++k)
            moves.push_back(
                {static_cast<std::int32_t>(rng() % 3 == 0 ? rng() : rng() % 8), static_cast<std::int32_t>(rng() % 8)});
        const double value = static_cast<double>(static_cast<int>(rng() % 200)) - 100.0;
        const std::int32_t depth = static_cast<std::int32_t>(rng() % 7) - 1;
        const std::uint8_t flag = flags[rng() % 4];
        ai.tt.store(key, TTEntry{value, flag, depth, moves});
        reference::tt_insert(key) = reference::TTEntry{value, flag, depth, moves};
    }
    run_both(ai, calls);
    expect_same_tables(ai.tt);
}

}  // namespace
}  // namespace tavrin
