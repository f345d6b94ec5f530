// One decision of the game program: choosing between an exact solve and a
// midgame search, deepening to a deadline, confirming the listed moves and
// falling back when the learnt table's answer cannot stand. The module calls
// it once per decision, without the interpreter lock; the random choice among
// the equally best moves stays with the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bitboard.h"
#include "board.h"
#include "endgame.h"
#include "stop_request.h"

namespace tavrin {

// Empty squares from which every decision is solved exactly. Measured over
// 12 positions of random games for each count (harder than those of real
// games): on 2 cores of an x86-64 Xeon, shared with other work, 16 empties
// 0.10 s on average (0.34 s at most), 18 empties 0.39 s (0.92 s), 20 empties
// 3.7 s (17 s); by bench/solve_times.py on 8 cores of an AMD EPYC, other
// solves beside it, 16 empties 0.031 s (0.074 s), 18 empties 0.28 s (1.2 s),
// 20 empties 1.6 s (5.0 s). The constants below keep to the slower machine.
constexpr std::int32_t DEFAULT_SOLVE_EMPTIES = 16;
// Each further empty square multiplies a solve's cost by about this much.
constexpr double SOLVE_GROWTH = 2.5;
// What a solve of DEFAULT_SOLVE_EMPTIES empties costs at most, in seconds.
constexpr double SOLVE_SECONDS = 0.35;
// The speed-up of an exact solve on N threads over one (bench/solve_times.py,
// bench/NOTES.md): at SOLVE_SPEEDUP_THREADS[i] threads, SOLVE_SPEEDUP[i];
// interpolated between, flat past the last.
constexpr std::array<std::int32_t, 4> SOLVE_SPEEDUP_THREADS{1, 2, 4, 8};
constexpr std::array<double, 4> SOLVE_SPEEDUP{1.0, 1.5, 2.2, 2.7};
// How many times cheaper a win/draw/loss solve is than an exact one of the
// same position, taken at its longest: the solves of 18 to 22 empty squares
// of bench/solve_times.py --wld and the close problems #40-#49 of
// bench/wld_cost.py (bench/NOTES.md). A won or drawn position costs nearly
// what the exact solve costs (every winning move is proved), a lost one far
// less, so the figure keeps to the won ones.
constexpr double WLD_SAVING = 2.5;
// More threads than any machine here has cores gain nothing and each costs a
// stack.
constexpr std::int32_t MAX_SOLVE_THREADS = 256;
// Every ply fills a square: no search goes deeper than 60.
constexpr std::int32_t MAX_DEPTH = 60;

// How hard one decision searches.
struct DecisionLimits {
    // The deepest midgame search (0: MAX_DEPTH), cut to the empty squares.
    std::int32_t depth = MAX_DEPTH;
    // The decision's budget; none: straight to `depth`.
    std::optional<double> seconds;
    // Solve exactly at most this many empty squares (0: never), more when
    // the budget is predicted to allow it (solve_limit).
    std::int32_t solve_empties = DEFAULT_SOLVE_EMPTIES;
    // The threads the exact solve runs on (1 to MAX_SOLVE_THREADS): the
    // solver's answer is the same on any number, only its time differs.
    std::int32_t solve_threads = 1;
};

// The speed-up of a solve on `threads` threads over one (SOLVE_SPEEDUP).
double solve_speedup(std::int32_t threads);

// The most empty squares solved exactly under these limits: with a budget,
// one more than solve_empties for each time SOLVE_GROWTH the budget covers
// over SOLVE_SECONDS, a solve on solve_threads taking 1 / solve_speedup of
// its time on one.
std::int32_t solve_limit(const DecisionLimits& limits);

// The most empty squares solved win/draw/loss before the midgame search
// chooses among the winning (else drawing) moves: only with a budget, by
// solve_limit's model with a solve WLD_SAVING times cheaper; never less than
// solve_limit, which solves those exactly.
std::int32_t wld_limit(const DecisionLimits& limits);

// What a decision reports as it goes: after each finished depth, and after a
// finished solve (exact). `line` starts with the best move; -1 is a pass.
struct DecisionInfo {
    std::int32_t depth = 0;
    std::uint64_t nodes = 0;  // searched so far in this decision
    double value = 0.0;       // black's view
    std::vector<int> line;    // squares, 8 * row + col
    double seconds = 0.0;     // of the decision so far, `elapsed` included
    bool exact = false;
    // The game's result under perfect play when a win/draw/loss solve found
    // it, black's view: 1 black wins, 0 a draw, -1 white wins.
    std::optional<std::int32_t> outcome;
};

// The answer: every move that reaches the value (the caller chooses among
// them), the moves the search listed, the value (black's view), the depth
// of the last finished iteration (the empty squares when exact).
struct DecisionOutcome {
    std::vector<Coord> moves;
    std::vector<Coord> listed;
    double value = 0.0;
    std::int32_t depth = 0;
    double seconds = 0.0;
    std::uint64_t nodes = 0;
    bool exact = false;
    // As DecisionInfo's: set when a win/draw/loss solve restricted the moves
    // to the winning (else drawing) ones, the midgame search choosing among
    // them; `value` and `depth` are then that search's.
    std::optional<std::int32_t> outcome;
};

// The endgame solver in either mode, own to move; unfinished when its stop
// ended it.
using Solver = std::function<EndgameResult(Bitboard own, Bitboard opp, EndgameMode mode, StopRequest& stop)>;
using Observer = std::function<void(const DecisionInfo&)>;

// What ends a decision from outside. `stop` (a request or its deadline)
// abandons the depth in progress and the answer is the last finished one's
// (depth 1 searched to the end when none finished). `interrupted` (a
// pending signal, asked from the searching thread) ends it with no answer.
struct DecisionStops {
    StopRequest& stop;
    StopRequest::Hook interrupted = nullptr;
    void* context = nullptr;
};

// The decision for player in board (cells 0, 1, 2; player 1 or 2), on the
// process's learnt table. `elapsed`: seconds of the budget already gone when
// the call begins. Nothing when interrupted; throws std::invalid_argument
// when player has no legal move.
std::optional<DecisionOutcome> decide(const Board& board, std::int32_t player, const DecisionLimits& limits,
                                      double elapsed, const Solver& solve, const Observer& observe,
                                      DecisionStops stops);

}  // namespace tavrin
