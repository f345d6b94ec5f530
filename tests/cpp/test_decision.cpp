// The decision policy (engine/decision.h) against the reference engine: its
// moves are exactly those whose child, searched by the literal engine one
// ply less deep with a full window, reaches the best value; and how a stop
// and a zero budget leave depth 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "boards.h"
#include "engine/decision.h"
#include "engine/process_ai.h"
#include "tests/reference/position_key.h"
#include "tests/reference/search.h"
#include "tests/reference/table.h"

namespace tavrin {
namespace {

using testing::bits;
using testing::squares;

constexpr double INF = std::numeric_limits<double>::infinity();

// No solve is ever asked for below (solve_empties 0).
EndgameResult no_solver(Bitboard, Bitboard, EndgameMode, StopRequest&) {
    ADD_FAILURE() << "a solve was asked for";
    return {};
}

std::optional<DecisionOutcome> run(const Board& board, std::int32_t player, DecisionLimits limits, StopRequest& stop,
                                   double elapsed = 0.0) {
    return decide(board, player, limits, elapsed, no_solver, nullptr, DecisionStops{stop});
}

std::int32_t empty_count(const Board& board) {
    std::int32_t n = 0;
    for (const auto& row : board) n += static_cast<std::int32_t>(std::count(row.begin(), row.end(), EMPTY));
    return n;
}

// The reference's value of each legal move: the child searched one ply less
// deep by the literal engine with a full window.
std::vector<std::pair<Coord, double>> reference_values(const Board& board, std::int32_t player, std::int32_t depth) {
    reference::g_zob = process_ai().zob;
    std::vector<std::pair<Coord, double>> values;
    for (const Move& m : legal_moves(board, player)) {
        Board child = board;
        apply_move(child, player, m);
        reference::tt_clear();
        const std::uint64_t key = reference::root_key(child, opponent(player));
        values.push_back(
            {{m.col, m.row}, reference::minimax(child, opponent(player), depth - 1, -INF, INF, key).value});
    }
    return values;
}

TEST(Decision, MovesAreThoseWhoseChildReachesTheBestValueByTheReference) {
    const std::vector<testing::Position> positions = testing::random_positions(11, 3);
    for (std::size_t i = 0; i < positions.size(); i += 7) {
        const auto& [board, player] = positions[i];
        const std::int32_t empty = empty_count(board);
        for (std::int32_t asked = 1; asked <= 3; ++asked) {
            // No line of play outlasts the empty squares.
            const std::int32_t depth = std::min(asked, std::max(1, empty));
            process_ai().start_afresh();  // no deeper entry answers a probe
            StopRequest stop;
            const std::optional<DecisionOutcome> got = run(board, player, {asked, std::nullopt, 0}, stop);
            ASSERT_TRUE(got.has_value());
            const std::vector<std::pair<Coord, double>> values = reference_values(board, player, depth);
            double best = values.front().second;
            for (const auto& [c, v] : values) best = player == BLACK ? std::max(best, v) : std::min(best, v);
            std::set<testing::Square> want;
            for (const auto& [c, v] : values)
                if (v == best) want.insert({c.col, c.row});
            const std::vector<testing::Square> moves = squares(got->moves);
            EXPECT_EQ(std::set<testing::Square>(moves.begin(), moves.end()), want)
                << "position " << i << " depth " << depth;
            EXPECT_EQ(bits(got->value), bits(best)) << "position " << i << " depth " << depth;
            EXPECT_EQ(got->depth, depth);
            EXPECT_FALSE(got->exact);
        }
    }
}

TEST(Decision, NoTimeOrAStopAnswersDepthOneSearchedToItsEnd) {
    const Board board = testing::random_positions(5, 1)[20].board;
    const std::int32_t player = testing::random_positions(5, 1)[20].player;
    process_ai().start_afresh();
    StopRequest free;
    const DecisionOutcome one = *run(board, player, {1, std::nullopt, 0}, free);

    StopRequest requested;
    requested.request();
    StopRequest unused;
    const DecisionOutcome cases[] = {
        *run(board, player, {20, 0.0, 0}, unused),              // no budget at all
        *run(board, player, {20, std::nullopt, 0}, requested),  // stopped before it began
        *run(board, player, {20, 5.0, 0}, unused, 5.0),         // the budget spent before the call
    };
    for (const DecisionOutcome& c : cases) {
        EXPECT_EQ(c.depth, 1);
        EXPECT_EQ(squares(c.moves), squares(one.moves));
        EXPECT_EQ(bits(c.value), bits(one.value));
    }
}

TEST(Decision, TheSolveLimitGrowsWithTheBudget) {
    struct Case {
        std::optional<double> seconds;
        std::int32_t solve_empties, want;
    };
    const Case cases[] = {{std::nullopt, 16, 16}, {0.35, 16, 16}, {0.88, 16, 17}, {2.2, 16, 18},
                          {30.0, 16, 20},         {30.0, 0, 0},   {1.0, 12, 13}};
    for (const Case& c : cases)
        EXPECT_EQ(solve_limit({MAX_DEPTH, c.seconds, c.solve_empties}), c.want)
            << c.solve_empties << " at " << c.seconds.value_or(-1);
}

TEST(Decision, TheWinDrawLossLimitIsOneSquareBeyondTheExactOneUnderABudgetOnly) {
    struct Case {
        std::optional<double> seconds;
        std::int32_t solve_empties, threads, exact, wld;
    };
    // A win/draw/loss solve of 16 + k empties costs 0.35 s * 2.5 ** k / WLD_SAVING (2.5):
    // 17 from 0.35 s, where the exact solve takes 17 from 0.875 s.
    const Case cases[] = {
        {std::nullopt, 16, 1, 16, 16}, {std::nullopt, 16, 8, 16, 16}, {0.1, 16, 1, 16, 16}, {0.34, 16, 1, 16, 16},
        {0.36, 16, 1, 16, 17},         {1.0, 16, 1, 17, 18},          {1.0, 16, 8, 18, 19}, {30.0, 0, 8, 0, 0},
        {60.0, 60, 1, 60, 60}};
    for (const Case& c : cases) {
        const DecisionLimits limits{MAX_DEPTH, c.seconds, c.solve_empties, c.threads};
        EXPECT_EQ(solve_limit(limits), c.exact) << c.seconds.value_or(-1) << " on " << c.threads;
        EXPECT_EQ(wld_limit(limits), c.wld) << c.seconds.value_or(-1) << " on " << c.threads;
    }
}

// A stand-in for the solver that says the moves `winning` win (or, with
// score 0, draw) and records the modes it was asked for.
struct FakeSolver {
    std::vector<int> winning;
    int score = 1;
    bool finishes = true;
    std::vector<EndgameMode> asked;

    Solver solver() {
        return [this](Bitboard, Bitboard, EndgameMode mode, StopRequest&) {
            asked.push_back(mode);
            EndgameResult r;
            r.finished = finishes;
            r.score = score;
            r.best = winning;
            r.pv = {winning.front()};
            r.nodes = 1;
            return r;
        };
    }
};

TEST(Decision, AWinDrawLossSolveKeepsTheMidgameSearchToItsMovesTheReferencesBestAmongThem) {
    const std::vector<testing::Position> positions = testing::random_positions(17, 4);
    int checked = 0;
    for (std::size_t i = 0; i < positions.size(); i += 5) {
        const auto& [board, player] = positions[i];
        const std::vector<Move> legal = legal_moves(board, player);
        const std::int32_t empty = empty_count(board);
        if (legal.size() < 3 || empty < 8) continue;
        process_ai().start_afresh();
        const std::int32_t depth = 2;
        std::vector<std::pair<Coord, double>> values = reference_values(board, player, depth);
        // The solver's winning moves are the midgame's two worst: the decision must
        // choose between them, never the search's own best.
        std::sort(values.begin(), values.end(), [&](const auto& a, const auto& b) {
            return player == BLACK ? a.second < b.second : a.second > b.second;
        });
        for (const int score : {1, 0}) {
            FakeSolver fake{{square_of(values[0].first.col, values[0].first.row),
                             square_of(values[1].first.col, values[1].first.row)},
                            score};
            // A budget whose exact limit ends one square short of the position and whose
            // win/draw/loss limit takes it in; the deepening ends at `depth`.
            const DecisionLimits limits{depth, 60.0, empty - 6, 1};
            ASSERT_EQ(solve_limit(limits), empty - 1);
            ASSERT_EQ(wld_limit(limits), empty);
            StopRequest stop;
            process_ai().start_afresh();
            const std::optional<DecisionOutcome> got =
                decide(board, player, limits, 0.0, fake.solver(), nullptr, DecisionStops{stop});
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(fake.asked, std::vector<EndgameMode>{EndgameMode::WIN_LOSS_DRAW});
            const double best = player == BLACK ? std::max(values[0].second, values[1].second)
                                                : std::min(values[0].second, values[1].second);
            std::set<testing::Square> want;
            for (int k = 0; k < 2; ++k)
                if (values[k].second == best) want.insert({values[k].first.col, values[k].first.row});
            const std::vector<testing::Square> moves = squares(got->moves);
            EXPECT_EQ(std::set<testing::Square>(moves.begin(), moves.end()), want) << "position " << i;
            EXPECT_EQ(bits(got->value), bits(best)) << "position " << i;
            EXPECT_EQ(got->depth, depth);
            EXPECT_FALSE(got->exact);
            ASSERT_TRUE(got->outcome.has_value());
            EXPECT_EQ(*got->outcome, player == BLACK ? score : -score);
        }
        ++checked;
    }
    EXPECT_GT(checked, 10);
}

TEST(Decision, ALostOrUnfinishedWinDrawLossSolveLeavesTheMidgameSearchEveryMove) {
    const std::vector<testing::Position> positions = testing::random_positions(23, 2);
    int checked = 0;
    for (std::size_t i = 0; i < positions.size(); i += 9) {
        const auto& [board, player] = positions[i];
        const std::vector<Move> legal = legal_moves(board, player);
        const std::int32_t empty = empty_count(board);
        if (legal.size() < 2 || empty < 8) continue;
        process_ai().start_afresh();
        StopRequest free;
        const DecisionOutcome plain = *run(board, player, {2, std::nullopt, 0}, free);
        for (const bool finishes : {true, false}) {
            // Lost whatever is played (the solver's best is every move, each losing),
            // or stopped before it ended: the search is that of every move.
            FakeSolver fake;
            for (const Move& m : legal) fake.winning.push_back(square_of(m.col, m.row));
            fake.score = -1;
            fake.finishes = finishes;
            process_ai().start_afresh();
            StopRequest stop;
            const std::optional<DecisionOutcome> got =
                decide(board, player, {2, 60.0, empty - 6, 1}, 0.0, fake.solver(), nullptr, DecisionStops{stop});
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(fake.asked, std::vector<EndgameMode>{EndgameMode::WIN_LOSS_DRAW});
            // The same moves, perhaps in another order: the deepening's table orders them.
            const std::vector<testing::Square> moves = squares(got->moves), want = squares(plain.moves);
            EXPECT_EQ(std::set<testing::Square>(moves.begin(), moves.end()),
                      std::set<testing::Square>(want.begin(), want.end()))
                << "position " << i;
            EXPECT_EQ(bits(got->value), bits(plain.value)) << "position " << i;
            EXPECT_EQ(got->outcome.has_value(), finishes);
            if (finishes) EXPECT_EQ(*got->outcome, player == BLACK ? -1 : 1);
        }
        // Without a budget no solve is asked for beyond solve_empties.
        FakeSolver unused;
        StopRequest stop;
        process_ai().start_afresh();
        const std::optional<DecisionOutcome> depth_only =
            decide(board, player, {2, std::nullopt, empty - 1, 1}, 0.0, unused.solver(), nullptr, DecisionStops{stop});
        EXPECT_TRUE(unused.asked.empty());
        EXPECT_FALSE(depth_only->outcome.has_value());
        ++checked;
    }
    EXPECT_GT(checked, 5);
}

TEST(Decision, ASideWithoutAMoveIsRefused) {
    Board full{};
    for (auto& row : full) row.fill(BLACK);
    StopRequest stop;
    EXPECT_THROW(run(full, WHITE, {}, stop), std::invalid_argument);
}

}  // namespace
}  // namespace tavrin
