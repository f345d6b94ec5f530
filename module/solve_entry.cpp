/*
 * Offers the exact endgame solver to Python as a full solve and as a solve within a window. Both
 * check their arguments through solve_args while the interpreter lock is held, which leaves two
 * bitboards seen from the side to move and a stop to poll. The search then runs inside
 * run_stoppable without that lock, on a table borrowed from a shared pool and handed back
 * afterwards. A stopped search surfaces as an exception from run_stoppable, so Python never
 * receives a partial result. The full solve borrows its table through solve_on_pool, which C++
 * callers can use directly.
 */
#include "solve_entry.h"

#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../engine/endgame.h"
#include "../engine/endgame_parallel.h"
#include "board_arg.h"
#include "squares.h"
#include "stoppable.h"

namespace tavrin::module {

namespace {

// Solver tables handed out one per running solve, so that solves in
// several threads never share one, and kept between solves: what a solve
// learns speeds up the next of the same game. Up to KEPT idle tables stay
// (64 MB each); a solve finding none idle makes its own.
class TablePool {
public:
    // Bounds the idle tables, not the running solves: three solves at once on an empty pool make
    // three tables, and when they finish two are kept and the third is freed.
    static constexpr std::size_t KEPT = 2;

    // Hands over ownership, so a table in use is absent from idle_ and no other solve can reach
    // it. The table returned last goes out first.
    std::unique_ptr<EndgameTable> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<EndgameTable> t = std::move(idle_.back());
                idle_.pop_back();
                return t;
            }
        }
        // Built after the lock's scope has closed, so a large allocation does not hold up other
        // threads at the pool.
        return std::make_unique<EndgameTable>();
    }

    // When KEPT tables are already idle, t is not moved from and the table is freed as the
    // parameter dies.
    void give_back(std::unique_ptr<EndgameTable> t) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < KEPT) idle_.push_back(std::move(t));
    }

private:
    // Guards idle_, which concurrent solves reach without the interpreter lock.
    std::mutex mutex_;
    std::vector<std::unique_ptr<EndgameTable>> idle_;
};

// Never destroyed: a solve may still run in another thread at exit.
TablePool& pool = *new TablePool;

// An exact solve as the Python layer reads it.
struct Solution {
    EndgameResult result;
    // Kept beside the result so that the moves property can tell "not asked for" from "no moves".
    bool all_moves = false;
    double seconds = 0.0;
};

// More threads than any machine here has cores gain nothing and each costs a
// stack.
constexpr std::int32_t MAX_THREADS = 256;

// A bounded solve: a fail-soft margin within a window.
struct SolveBound {
    std::int32_t score = 0;
    std::uint64_t nodes = 0;
    double seconds = 0.0;
};

// What solve and solve_bound are given, checked alike: the discs of the side
// to move and of the other, and the stop (`local` when None was given).
struct SolveArgs {
    Bitboard own = 0;
    Bitboard opp = 0;
    StopRequest* stop = nullptr;
};

// Needs the interpreter lock, since it inspects Python objects and raises Python errors. The
// caller owns `local` and must keep it alive for the whole solve, because args.stop may point into
// it.
SolveArgs solve_args(const BoardArg& rows, std::int32_t player, std::int32_t threads, py::object stop_arg,
                     std::unique_ptr<StopRequest>& local) {
    const Board board = whole_board_of(rows);
    if (player != BLACK && player != WHITE)
        throw py::value_error("player must be 1 (black) or 2 (white); got " + std::to_string(player));
    if (threads < 1 || threads > MAX_THREADS)
        throw py::value_error("threads must be from 1 to " + std::to_string(MAX_THREADS) + "; got " +
                              std::to_string(threads));
    // Checked before stop_of casts the argument, so that a wrong type gets a message naming what
    // is accepted.
    if (!stop_arg.is_none() && !py::isinstance<StopRequest>(stop_arg))
        throw py::type_error("stop must be a Stop or None; got " + std::string(py::str(py::type::of(stop_arg))));
    SolveArgs args;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            // The square takes column first while the board is indexed row first. A cell holding
            // neither colour sets no bit in either bitboard.
            const Bitboard bit = square_bit(square_of(c, r));
            if (board[r][c] == player)
                args.own |= bit;
            else if (board[r][c] == opponent(player))
                args.opp |= bit;
        }
    args.stop = &stop_of(std::move(stop_arg), local);
    return args;
}

Solution solve(const BoardArg& rows, std::int32_t player, bool wld, bool all_moves, py::object stop_arg,
               std::int32_t threads) {
    std::unique_ptr<StopRequest> local;
    const SolveArgs args = solve_args(rows, player, threads, std::move(stop_arg), local);
    StopRequest& stop = *args.stop;
    const Bitboard own = args.own;
    const Bitboard opp = args.opp;
    const EndgameMode mode = wld ? EndgameMode::WIN_LOSS_DRAW : EndgameMode::EXACT;

    Solution out;
    out.all_moves = all_moves;
    // The lambda captures plain values and no Python objects, as running without the interpreter
    // lock demands. The time is taken around solve_on_pool, so it includes getting the table.
    out.result = run_stoppable(stop, [&] {
        const auto t0 = std::chrono::steady_clock::now();
        EndgameResult result = solve_on_pool(own, opp, mode, all_moves, stop, threads);
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return result;
    });
    return out;
}

SolveBound bound(const BoardArg& rows, std::int32_t player, std::int32_t alpha, std::int32_t beta, py::object stop_arg,
                 std::int32_t threads) {
    std::unique_ptr<StopRequest> local;
    const SolveArgs args = solve_args(rows, player, threads, std::move(stop_arg), local);
    // Margins run from -64 to 64, so the widest window, (-65, 65), has them all strictly inside.
    // An empty window such as (4, 4) is refused. With (1, 3), a score of 2 is the margin itself, 1
    // or less puts it below 2, and 3 or more above.
    if (!(-65 <= alpha && alpha < beta && beta <= 65))
        throw py::value_error("the window must have -65 <= alpha < beta <= 65; got (" + std::to_string(alpha) + ", " +
                              std::to_string(beta) + ")");
    StopRequest& stop = *args.stop;
    const Bitboard own = args.own;
    const Bitboard opp = args.opp;

    SolveBound out;
    const EndgameResult r = run_stoppable(stop, [&] {
        // Taken inside the lambda, so that waiting for the pool or allocating a table does not
        // block the interpreter. The clock starts afterwards and leaves this out.
        std::unique_ptr<EndgameTable> table = pool.take();
        const auto t0 = std::chrono::steady_clock::now();
        EndgameResult result = solve_endgame_window(own, opp, alpha, beta, *table, stop, threads);
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Comes before run_stoppable looks at the stop again, so a solver that returns early
        // because it was stopped still gives its table back before Stopped is raised.
        pool.give_back(std::move(table));
        return result;
    });
    out.score = r.score;
    out.nodes = r.nodes;
    return out;
}

}  // namespace

// Touches no Python object, so it can run without the interpreter lock. It neither checks its
// arguments nor raises for a stop: a caller outside run_stoppable must look at `stop` itself
// before using the result. If the solver throws, the table is freed instead of returning to the
// pool.
EndgameResult solve_on_pool(Bitboard own, Bitboard opp, EndgameMode mode, bool all_moves, StopRequest& stop,
                            int threads) {
    std::unique_ptr<EndgameTable> table = pool.take();
    EndgameResult result = solve_endgame(own, opp, mode, all_moves, *table, stop, threads);
    pool.give_back(std::move(table));
    return result;
}

// Each class is registered ahead of the function that returns it, so that pybind11 can put its
// Python name in that function's signature.
void register_solve(py::module_& m) {
    py::class_<Solution>(m, "Solution", "An exact solve")
        .def_property_readonly(
            "score", [](const Solution& s) { return s.result.score; },
            "The final disc margin for the side to move, empty squares to the winner; in win/draw/loss mode "
            "1, 0 or -1")
        .def_property_readonly(
            "best", [](const Solution& s) { return square_list(s.result.best); },
            "Every move reaching the score, (col, row); empty when the side must pass or the game is over")
        .def_property_readonly(
            "moves",
            [](const Solution& s) -> py::object {
                if (!s.all_moves) return py::none();
                py::dict moves;
                // Keys are built by square_or_pass: square 19 becomes (3, 2), from 19 & 7 and 19
                // >> 3, and a negative square becomes None.
                for (const EndgameMoveScore& scored : s.result.moves)
                    moves[square_or_pass(scored.square)] = scored.score;
                return moves;
            },
            "With all_moves, every legal move's score; else None")
        .def_property_readonly(
            "line", [](const Solution& s) { return square_list(s.result.pv); }, "Best play; None for a pass")
        .def_property_readonly(
            "nodes", [](const Solution& s) { return s.result.nodes; }, "Positions searched")
        .def_readonly("seconds", &Solution::seconds, "Seconds the solve took");
    m.def("solve", &solve, py::arg("board"), py::arg("player"), py::arg("wld") = false, py::arg("all_moves") = false,
          py::arg("stop") = py::none(), py::arg("threads") = 1,
          "Perfect play to the end of the game for player (1 black, 2 white) on board (8 rows of 8 cells: 0 empty, "
          "1 black, 2 white). Returns a Solution (with wld, only the score's sign; nodes of all threads). Runs on "
          "threads threads (the answer is the same on any number), without the interpreter lock; a Stop ends it "
          "with Stopped.");
    py::class_<SolveBound>(m, "SolveBound", "A bounded exact solve")
        .def_readonly("score", &SolveBound::score,
                      "The margin when strictly inside the window, an upper bound of it at or below alpha, a lower "
                      "bound at or above beta")
        .def_readonly("nodes", &SolveBound::nodes, "Positions searched, of all threads")
        .def_readonly("seconds", &SolveBound::seconds, "Seconds the solve took");
    m.def("solve_bound", &bound, py::arg("board"), py::arg("player"), py::arg("alpha"), py::arg("beta"),
          py::arg("stop") = py::none(), py::arg("threads") = 1,
          "The exact solver's fail-soft answer for player on board within the window (alpha, beta) of final disc "
          "margins: score is the margin when strictly inside, an upper bound of it at or below alpha, a lower "
          "bound at or above beta; with nodes and seconds. (v - 1, v + 1) around an even v proves the margin "
          "below, at or above v. Threads and stop as for solve.");
}

}  // namespace tavrin::module
