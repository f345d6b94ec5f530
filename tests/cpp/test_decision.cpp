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

TEST(Decision, MovesAreThoseWhoseChildReachesTheBestValueByTheReference) {
    const std::vector<testing::Position> positions = testing::random_positions(11, 3);
    for (std::size_t i = 0; i < positions.size(); i += 7) {
        const auto& [board, player] = positions[i];
        std::int32_t empty = 0;
        for (const auto& row : board) empty += static_cast<std::int32_t>(std::count(row.begin(), row.end(), EMPTY));
        for (std::int32_t asked = 1; asked <= 3; ++asked) {
            // No line of play outlasts the empty squares.
            const std::int32_t depth = std::min(asked, std::max(1, empty));
            process_ai().start_afresh();  // no deeper entry answers a probe
            StopRequest stop;
            const std::optional<DecisionOutcome> got = run(board, player, {asked, std::nullopt, 0}, stop);
            ASSERT_TRUE(got.has_value());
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

TEST(Decision, ASideWithoutAMoveIsRefused) {
    Board full{};
    for (auto& row : full) row.fill(BLACK);
    StopRequest stop;
    EXPECT_THROW(run(full, WHITE, {}, stop), std::invalid_argument);
}

}  // namespace
}  // namespace tavrin
