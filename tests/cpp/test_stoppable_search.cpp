// The search that polls a StopRequest against the plain one. Never stopped,
// it must give the same results and leave the same table; stopped, it must
// leave exactly the table the full search had built when it reached the same
// poll: every entry a finished node's, none for the nodes it cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "bench/suite.h"
#include "boards.h"
#include "engine/ai_state.h"
#include "engine/search.h"
#include "engine/stop_request.h"

namespace tavrin {
namespace {

using testing::bits;
using testing::squares;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::uint64_t KEY_SEED = 20261216;

// A whole table by key, values by bit pattern.
struct Entry {
    std::uint64_t value;
    std::uint8_t flag;
    std::int32_t depth;
    std::vector<testing::Square> moves;
    friend bool operator==(const Entry&, const Entry&) = default;
};
using Table = std::map<std::uint64_t, Entry>;

Table table_of(const TranspositionTable& tt) {
    Table out;
    tt.for_each([&](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth, auto moves) {
        out[key] = {bits(value), flag, depth, squares({moves.begin(), moves.end()})};
    });
    return out;
}

// The hook of the stops below: counts the polls that reach it, keeps the
// table as it is at the polls named in `snapshot_at`, and stops the search
// at poll `stop_at` (0: never).
struct PollLog {
    const TranspositionTable* tt;
    int stop_at = 0;
    std::set<int> snapshot_at;
    int polls = 0;
    std::map<int, Table> snapshots;

    static bool hook(void* self) {
        auto& log = *static_cast<PollLog*>(self);
        ++log.polls;
        if (log.snapshot_at.count(log.polls) != 0) log.snapshots[log.polls] = table_of(*log.tt);
        return log.polls == log.stop_at;
    }
};

std::vector<testing::Position> suite_positions() {
    const bench::Suite s = bench::read_suite(TAVRIN_BENCH_POSITIONS);
    std::vector<testing::Position> out;
    for (std::size_t i = 0; i < s.boards.size(); ++i) out.push_back({s.boards[i], s.players[i]});
    return out;
}

// Roots the bitboard nodes do not take as they are. A side code that is
// neither 1 nor 2: the mover's discs in rows 0 to 3 recoded to 3, and 3 to
// move. A board holding other codes than 0, 1 and 2: the opponent's discs on
// every fifth diagonal recoded to 7.
testing::Position odd_side(testing::Position p) {
    for (int r = 0; r < 4; ++r)
        for (std::int32_t& cell : p.board[r])
            if (cell == p.player) cell = 3;
    return {p.board, 3};
}

testing::Position odd_cells(testing::Position p) {
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            if (p.board[r][c] == opponent(p.player) && (r + c) % 5 == 0) p.board[r][c] = 7;
    return p;
}

void seed(AiState& ai) { ai.zob = zobrist_from_seed(KEY_SEED); }

TEST(StoppableSearch, RunToTheEndGivesThePlainResultsAndTable) {
    AiState plain, polled;
    seed(plain);
    seed(polled);
    const std::vector<testing::Position> suite = suite_positions();
    ASSERT_EQ(suite.size(), 20u);
    std::vector<testing::Position> positions = suite;
    for (const testing::Position& p : suite) {
        positions.push_back(odd_side(p));
        positions.push_back(odd_cells(p));
    }
    PollLog log{&polled.tt, 0, {}, 0, {}};
    for (int depth : {1, 4, 7}) {
        for (const testing::Position& p : positions) {
            Board a = p.board;
            Board b = p.board;
            const SearchResult want = search_position(plain, a, p.player, depth, -INF, INF);
            StopRequest stop;
            stop.set_hook(&PollLog::hook, &log);
            const std::optional<SearchResult> got = search_position(polled, b, p.player, depth, -INF, INF, stop);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(bits(got->value), bits(want.value));
            EXPECT_EQ(squares(got->moves), squares(want.moves));
            EXPECT_EQ(b, a);
        }
    }
    // Polling that never happened would prove nothing above.
    EXPECT_GE(log.polls, 5);
    EXPECT_EQ(polled.tt.size(), plain.tt.size());
    EXPECT_TRUE(table_of(polled.tt) == table_of(plain.tt));
}

// The state every run of one case starts from: the seeded keys, and a table
// already holding shallow results of the whole suite, some of which the
// deeper search reads and overwrites.
void warm(AiState& ai) {
    seed(ai);
    for (const testing::Position& p : suite_positions()) {
        Board b = p.board;
        search_position(ai, b, p.player, 3, -INF, INF);
    }
}

struct StopCase {
    testing::Position root;
    std::int32_t depth;
    double alpha;
    double beta;
};

TEST(StoppableSearch, StoppedSearchKeepsTheEntriesStoredBeforeTheStopOnly) {
    const std::vector<testing::Position> suite = suite_positions();
    const std::vector<StopCase> cases = {
        {suite[6], 9, -INF, INF},
        {suite[7], 10, -10.0, 10.0},
        {odd_side(suite[11]), 8, -INF, INF},
        {odd_cells(suite[13]), 10, -INF, INF},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.depth);
        // Two full runs, which poll alike: one to count the polls, one to
        // keep the table as it stood at those where the stopped runs stop.
        std::set<int> stops;
        {
            AiState full;
            warm(full);
            PollLog counted{&full.tt, 0, {}, 0, {}};
            Board b = c.root.board;
            StopRequest never;
            never.set_hook(&PollLog::hook, &counted);
            ASSERT_TRUE(search_position(full, b, c.root.player, c.depth, c.alpha, c.beta, never).has_value());
            ASSERT_GE(counted.polls, 6) << "too small a search to stop at several polls";
            stops = {1, 2, counted.polls / 4, counted.polls / 2, counted.polls};
        }
        AiState full;
        warm(full);
        PollLog seen{&full.tt, 0, stops, 0, {}};
        // Taking back a move that turned an odd code leaves a player code, so
        // a stopped search must leave the board as a full one does.
        Board b = c.root.board;
        StopRequest never;
        never.set_hook(&PollLog::hook, &seen);
        ASSERT_TRUE(search_position(full, b, c.root.player, c.depth, c.alpha, c.beta, never).has_value());
        const Table end = table_of(full.tt);

        for (int n : stops) {
            SCOPED_TRACE(n);
            AiState cut;
            warm(cut);
            PollLog log{&cut.tt, n, {}, 0, {}};
            Board board = c.root.board;
            StopRequest stop;
            stop.set_hook(&PollLog::hook, &log);
            EXPECT_FALSE(search_position(cut, board, c.root.player, c.depth, c.alpha, c.beta, stop).has_value());
            EXPECT_EQ(stop.cause(), StopCause::INTERRUPTED);
            EXPECT_EQ(log.polls, n);
            EXPECT_EQ(board, b);
            const Table left = table_of(cut.tt);
            EXPECT_TRUE(left == seen.snapshots.at(n));
            // Each entry the stopped run added is one the full run stores too.
            for (const auto& [key, entry] : left) EXPECT_EQ(end.count(key), 1u);
        }
    }
}

TEST(StoppableSearch, RequestOrDeadlineStopsAtTheNextPoll) {
    for (bool by_deadline : {false, true}) {
        AiState ai;
        seed(ai);
        StopRequest stop;
        if (by_deadline)
            stop.set_deadline(StopRequest::Clock::now());
        else
            stop.request();
        Board b = testing::start_board();
        EXPECT_FALSE(search_position(ai, b, BLACK, 30, -INF, INF, stop).has_value());
        EXPECT_EQ(stop.cause(), by_deadline ? StopCause::DEADLINE : StopCause::REQUESTED);
        EXPECT_EQ(b, testing::start_board());
    }
}

}  // namespace
}  // namespace tavrin
