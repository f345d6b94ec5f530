/*
 * Lets Python ask the engine for one move, and turns the answer into objects Python can read. A
 * position and its limits are checked when they are built and cannot be changed from Python
 * afterwards, so go() takes them as they are. It runs decide() without the interpreter lock, and
 * takes the lock back for observer calls and for everything after the search. The stop request
 * ties the parts together: the observer's failure sets it, and the search and the solver are given
 * it. Errors are sorted out first, and only then is the result copied into a Decision and shown to
 * the choose and appraise callbacks.
 */
#include "decision_entry.h"

#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../engine/decision.h"
#include "board_arg.h"
#include "solve_entry.h"
#include "squares.h"
#include "stoppable.h"

namespace tavrin::module {

namespace {

// A position to decide in: a whole board of 8 rows of 8 cells, each 0, 1 or
// 2, and the side to move, 1 or 2. Checked once, when it is made.
struct Position {
    Board board{};
    std::int32_t player = BLACK;
};

// The board is checked before the player, so a call with both wrong reports the board.
// whole_board_of is the strict reader: a ninth row or a cell of 3 raises ValueError here, where
// board_of would ignore the row and accept the cell.
Position position_of(const BoardArg& arg, std::int32_t player) {
    Position p{whole_board_of(arg), player};
    if (player != BLACK && player != WHITE)
        throw py::value_error("player must be 1 (black) or 2 (white); got " + std::to_string(player));
    return p;
}

// Turns the Python arguments into limits that keep their ranges. A missing depth becomes
// MAX_DEPTH, after which the two cannot be told apart, while missing seconds stay empty, since no
// budget is a mode of its own and not a large number.
DecisionLimits limits_of(std::optional<std::int32_t> depth, std::optional<double> seconds, std::int32_t solve_empties,
                         std::int32_t solve_threads) {
    if (depth && (*depth < 1 || *depth > MAX_DEPTH))
        throw py::value_error("depth must be from 1 to " + std::to_string(MAX_DEPTH) + "; got " +
                              std::to_string(*depth));
    // isfinite refuses NaN as well as the infinities. A budget of 0.0 is accepted and is not the
    // same as None.
    if (seconds && !(std::isfinite(*seconds) && *seconds >= 0.0))
        throw py::value_error("seconds must be a finite number of 0 or more");
    if (solve_empties < 0 || solve_empties > MAX_DEPTH)
        throw py::value_error("solve_empties must be from 0 to " + std::to_string(MAX_DEPTH) + "; got " +
                              std::to_string(solve_empties));
    if (solve_threads < 1 || solve_threads > MAX_SOLVE_THREADS)
        throw py::value_error("solve_threads must be from 1 to " + std::to_string(MAX_SOLVE_THREADS) + "; got " +
                              std::to_string(solve_threads));
    return DecisionLimits{depth.value_or(MAX_DEPTH), seconds, solve_empties, solve_threads};
}

// What go() answers. `move` is the caller's choice among `moves`; a pass
// (made by the Python layer, never by go) has none, no value and depth 0.
struct Decision {
    std::optional<Coord> move;
    std::vector<Coord> moves;
    std::vector<Coord> listed;
    std::optional<double> value;
    std::int32_t depth = 0;
    double seconds = 0.0;
    bool exact = false;
    std::uint64_t nodes = 0;
    // This member is a Python reference, so a Decision may only be made, copied or destroyed with
    // the interpreter lock held. go() therefore creates its own after the unlocked block.
    py::object estimate = py::none();
    std::optional<std::int32_t> outcome;
};

// Both branches are wrapped in py::object because the conditional operator needs one common type
// for a tuple and None.
py::object move_or_pass(const std::optional<Coord>& c) {
    return c ? py::object(coord_tuple(*c)) : py::object(py::none());
}

// Takes any iterable whose items convert to a pair of integers, and keeps order and duplicates. An
// item of another shape makes the cast throw.
std::vector<Coord> coords_of(const py::iterable& squares) {
    std::vector<Coord> out;
    for (py::handle s : squares) {
        const auto t = s.cast<std::pair<std::int32_t, std::int32_t>>();
        out.push_back({t.first, t.second});
    }
    return out;
}

Decision go(const Position& position, const DecisionLimits& limits, double elapsed, py::object choose,
            py::object appraise, py::object observer, py::object stop_arg) {
    // The stop is taken as a plain object and tested by hand, so that a wrong argument gets this
    // message, naming its type, before any work starts.
    if (!stop_arg.is_none() && !py::isinstance<StopRequest>(stop_arg))
        throw py::type_error("stop must be a Stop or None; got " + std::string(py::str(py::type::of(stop_arg))));
    if (!(std::isfinite(elapsed) && elapsed >= 0.0))
        throw py::value_error("elapsed must be a finite number of 0 or more");
    // Owns whatever stop_of places in it. It is declared at function level because the reference
    // `stop` is used until the last raise_stop below. stop_arg has been moved from after the next
    // line and must not be read again.
    std::unique_ptr<StopRequest> local;
    StopRequest& stop = stop_of(std::move(stop_arg), local);

    // The observer runs with the interpreter lock, taken for that call only.
    // What it raises ends the decision at once (through the stop) and is
    // raised again once the search has unwound.
    std::optional<py::error_already_set> observer_error;
    Observer observe;
    if (!observer.is_none())
        observe = [&](const DecisionInfo& info) {
            // The lock comes before the test of observer_error, since that object holds Python
            // references. Once an error is stored, later reports are dropped: the search may send
            // another before it notices the stop, and the first exception has to be the one that
            // is raised.
            py::gil_scoped_acquire locked;
            if (observer_error) return;
            try {
                // The cast copies the report into a new Python object, so an observer may keep it
                // after the call returns.
                observer(py::cast(info));
            } catch (py::error_already_set& e) {
                // The exception is stored and not allowed to travel through decide(), which is
                // then left in the ordinary way, by a stop.
                observer_error = std::move(e);
                stop.request();
            }
        };
    // Binds the thread count, by value, so that decide() asks for a solve without knowing about
    // threads. The request `s` is the one decide() passes in, which need not be the outer `stop`.
    const Solver solve = [threads = limits.solve_threads](Bitboard own, Bitboard opp, EndgameMode mode,
                                                          StopRequest& s) {
        return solve_on_pool(own, opp, mode, false, s, threads);
    };

    // Declared outside the block below because the signal is noted while the search runs unlocked,
    // but raised only after the lock is back.
    PendingSignal pending;
    std::optional<DecisionOutcome> outcome;
    {
        // Until the end of this block no Python object may be touched, except inside observe,
        // which takes the lock itself. The destructor takes the lock back even when decide()
        // throws, so the exception is translated with the lock held.
        py::gil_scoped_release unlocked;
        outcome = decide(position.board, position.player, limits, elapsed, solve, observe,
                         DecisionStops{stop, &check_signals, &pending});
    }
    // The order of these three lines is the order of precedence: a signal comes before an
    // observer's exception, and both come before the result, so a finished outcome is discarded if
    // either happened.
    if (pending.type != nullptr) raise_stop(stop, pending);
    // Thrown only here, with the lock held again, because error_already_set owns Python
    // references.
    if (observer_error) throw std::move(*observer_error);
    // The code below dereferences outcome, so this line counts on raise_stop throwing and never
    // returning.
    if (!outcome) raise_stop(stop, pending);

    Decision d;
    d.moves = std::move(outcome->moves);
    d.listed = std::move(outcome->listed);
    d.value = outcome->value;
    d.depth = outcome->depth;
    d.exact = outcome->exact;
    d.nodes = outcome->nodes;
    d.outcome = outcome->outcome;
    // front() needs at least one move, so an outcome from decide() must never have an empty list.
    // This first move stands when choose is None.
    d.move = d.moves.front();
    if (!choose.is_none()) {
        // choose gets a Python list built from the moves. The answer is checked against d.moves
        // and not against that list, so a callback that alters the list cannot add a move.
        const py::object chosen = choose(coord_list(d.moves));
        const auto t = chosen.cast<std::pair<std::int32_t, std::int32_t>>();
        const Coord c{t.first, t.second};
        // With moves (2, 3) and (4, 5), the answer (4, 5) is accepted and (5, 4) raises
        // ValueError. The comparison is by value, so the answer need not be the same tuple object.
        bool among = false;
        for (Coord m : d.moves) among = among || m == c;
        if (!among) throw py::value_error("choose must answer one of the moves it is given");
        d.move = c;
    }
    // The time is the one the outcome carries, so what choose spends is not counted. It is set
    // before appraise is called, which thus sees every other field filled in.
    d.seconds = outcome->seconds;
    // py::cast copies d, so appraise looks at a separate Decision whose estimate is still None.
    // Changes to d after this line do not reach that copy.
    if (!appraise.is_none()) d.estimate = appraise(py::cast(d));
    return d;
}

}  // namespace

void register_decision(py::module_& m) {
    m.attr("DEFAULT_SOLVE_EMPTIES") = DEFAULT_SOLVE_EMPTIES;
    m.attr("SOLVE_GROWTH") = SOLVE_GROWTH;
    m.attr("SOLVE_SECONDS") = SOLVE_SECONDS;
    m.attr("MAX_DEPTH") = MAX_DEPTH;
    // The casts give lists; wrapping them in a tuple keeps Python code from changing the shared
    // module constants.
    m.attr("SOLVE_SPEEDUP_THREADS") = py::tuple(py::cast(SOLVE_SPEEDUP_THREADS));
    m.attr("SOLVE_SPEEDUP") = py::tuple(py::cast(SOLVE_SPEEDUP));
    m.attr("MAX_SOLVE_THREADS") = MAX_SOLVE_THREADS;
    m.attr("WLD_SAVING") = WLD_SAVING;

    py::class_<Position>(m, "Position", "A position to decide in: the board and the side to move")
        .def(py::init(&position_of), py::arg("board"), py::arg("player"),
             "board: 8 rows of 8 cells (0 empty, 1 black, 2 white); player: 1 (black) or 2 (white). ValueError "
             "for anything else")
        .def_property_readonly(
            "board",
            [](const Position& p) {
                // py::list(8) creates eight unfilled slots, so each one has to be assigned before
                // the list is handed out. The first index is the row and the second the column,
                // the reverse of the (col, row) order used for moves.
                py::list rows(8);
                for (int r = 0; r < 8; ++r) {
                    py::list row(8);
                    for (int c = 0; c < 8; ++c) row[c] = p.board[r][c];
                    rows[r] = row;
                }
                return rows;
            },
            "A copy of the board, 8 rows of 8 cells")
        .def_readonly("player", &Position::player, "The side to move");

    // The limits are keyword-only, so numbers of similar range cannot be swapped by position.
    // Limits() has depth MAX_DEPTH, no budget and one solver thread. solve_up_to and wld_up_to are
    // not stored: each read calls the engine's function on the current limits.
    py::class_<DecisionLimits>(m, "Limits", "How hard one decision searches")
        .def(py::init(&limits_of), py::kw_only(), py::arg("depth") = py::none(), py::arg("seconds") = py::none(),
             py::arg("solve_empties") = DEFAULT_SOLVE_EMPTIES, py::arg("solve_threads") = 1,
             "depth: the deepest midgame search, 1 to 60 (None: 60), cut to the empty squares; seconds: the "
             "decision's budget, deepening 1, 2, ... until it ends (None: straight to depth); solve_empties: "
             "solve exactly at most this many empty squares (0: never); solve_threads: the threads of the exact "
             "solve, 1 to MAX_SOLVE_THREADS (the same answer on any number)")
        .def_property_readonly(
            "depth", [](const DecisionLimits& l) { return l.depth; }, "The deepest midgame search")
        .def_readonly("seconds", &DecisionLimits::seconds, "The decision's budget, or None")
        .def_readonly("solve_empties", &DecisionLimits::solve_empties, "Solve exactly at most this many empties")
        .def_readonly("solve_threads", &DecisionLimits::solve_threads, "The threads of the exact solve")
        .def_property_readonly("solve_up_to", &solve_limit,
                               "The most empty squares solved exactly: solve_empties, and with a budget of more "
                               "than a solve of that many costs (on solve_threads, SOLVE_SPEEDUP times faster), "
                               "one more for each time the budget covers a further one")
        .def_property_readonly("wld_up_to", &wld_limit,
                               "The most empty squares solved win/draw/loss (beyond solve_up_to, with a budget "
                               "only): solve_up_to's model with a solve WLD_SAVING times cheaper; solve_up_to "
                               "without a budget");

    py::class_<DecisionInfo>(m, "Info", "What a decision reports after each finished depth and each solve")
        .def(py::init([](int depth, std::uint64_t nodes, double value, const py::iterable& line, double seconds,
                         bool exact, std::optional<std::int32_t> outcome) {
                 // A report of a search that deepens or solves in the Python layer, in the
                 // decision's own record: squares (col, row) or None for a pass.
                 if (outcome && (*outcome < -1 || *outcome > 1))
                     throw py::value_error("outcome must be 1, 0, -1 or None; got " + std::to_string(*outcome));
                 // The fields are filled by position with an empty line, which the loop below
                 // completes. A new field in DecisionInfo has to be matched here.
                 DecisionInfo info{depth, nodes, value, {}, seconds, exact, outcome};
                 for (py::handle move : line) {
                     if (move.is_none()) {
                         // A pass is stored as -1, outside the range 0 to 63 of the squares.
                         info.line.push_back(-1);
                         continue;
                     }
                     const auto square = move.cast<std::pair<int, int>>();
                     // The bounds must be tested before the square is packed into one number: (8,
                     // 0) would become 8, the same as (0, 1).
                     if (square.first < 0 || square.first > 7 || square.second < 0 || square.second > 7)
                         throw py::value_error("a square of a line is (col, row) from (0, 0) to (7, 7)");
                     // Row by row from the top of the array: (col 2, row 3) becomes 8 * 3 + 2 =
                     // 26.
                     info.line.push_back(8 * square.second + square.first);
                 }
                 return info;
             }),
             py::arg("depth"), py::arg("nodes"), py::arg("value"), py::arg("line"), py::arg("seconds"),
             py::arg("exact") = false, py::arg("outcome") = py::none(),
             "A report made by the Python layer: line of (col, row) squares, None for a pass; ValueError for a "
             "square off the board or an outcome other than 1, 0, -1 and None")
        .def_readonly("depth", &DecisionInfo::depth, "The depth finished (the empty squares when exact)")
        .def_readonly("nodes", &DecisionInfo::nodes, "Positions searched so far in this decision")
        .def_readonly("value", &DecisionInfo::value, "The value, black's view")
        .def_property_readonly(
            "line", [](const DecisionInfo& i) { return square_list(i.line); },
            "The expected line, starting with the best move, (col, row); None for a pass")
        .def_readonly("seconds", &DecisionInfo::seconds, "Seconds of the decision so far")
        .def_readonly("exact", &DecisionInfo::exact, "A solved position: the value is a finished game's")
        .def_readonly("outcome", &DecisionInfo::outcome,
                      "The result under perfect play when a win/draw/loss solve found it, black's view: 1 black "
                      "wins, 0 a draw, -1 white wins; else None. The value stays the midgame search's");

    py::class_<Decision>(m, "Decision", "What the engine chose in one position")
        .def(py::init([](py::object move, const py::iterable& moves, const py::iterable& listed,
                         std::optional<double> value, std::int32_t depth, double seconds, bool exact,
                         py::object estimate, std::optional<std::int32_t> outcome) {
                 if (outcome && (*outcome < -1 || *outcome > 1))
                     throw py::value_error("outcome must be 1, 0, -1 or None; got " + std::to_string(*outcome));
                 // The factory takes no node count, so `nodes` stays 0 in a Decision made from
                 // Python.
                 Decision d;
                 // None leaves the optional empty, which is how a pass is told from a move.
                 if (!move.is_none()) {
                     const auto t = move.cast<std::pair<std::int32_t, std::int32_t>>();
                     d.move = Coord{t.first, t.second};
                 }
                 d.moves = coords_of(moves);
                 d.listed = coords_of(listed);
                 d.value = value;
                 d.depth = depth;
                 d.seconds = seconds;
                 d.exact = exact;
                 d.estimate = std::move(estimate);
                 d.outcome = outcome;
                 return d;
             }),
             py::arg("move"), py::arg("moves"), py::arg("listed"), py::arg("value"), py::arg("depth"),
             py::arg("seconds"), py::arg("exact") = false, py::arg("estimate") = py::none(),
             py::arg("outcome") = py::none(),
             "A decision made by the Python layer: a pass is Decision(None, [], [], None, 0, 0.0)")
        .def_property_readonly(
            "move", [](const Decision& d) { return move_or_pass(d.move); }, "The move chosen, (col, row); None: pass")
        .def_property_readonly(
            "moves", [](const Decision& d) { return coord_list(d.moves); },
            "Every move that reaches the value, in the search's order")
        .def_property_readonly(
            "listed", [](const Decision& d) { return coord_list(d.listed); }, "The moves the search listed")
        .def_readonly("value", &Decision::value, "The value, black's view; None for a pass")
        .def_readonly("depth", &Decision::depth,
                      "The depth of the last finished iteration; the empty squares when exact")
        .def_readonly("seconds", &Decision::seconds, "Seconds spent, the elapsed part of the budget included")
        .def_readonly("exact", &Decision::exact, "A solved position: the value is a finished game's under perfect play")
        .def_readonly("nodes", &Decision::nodes, "Positions searched")
        .def_readonly("estimate", &Decision::estimate, "The value as a player reads it, or None")
        .def_readonly("outcome", &Decision::outcome,
                      "The result under perfect play when a win/draw/loss solve found it, black's view: 1 black "
                      "wins, 0 a draw, -1 white wins; else None. `moves` are then the winning (else drawing) "
                      "ones, the midgame search's best among them, `value` and `depth` that search's")
        .def("__repr__", [](const Decision& d) {
            // Python's own repr is used for the parts so that None and floats print as usual; a
            // pass shows move=None, value=None, depth=0 and exact=False. listed, seconds, nodes,
            // estimate and outcome are left out, so two different decisions can print the same.
            return "Decision(move=" + py::repr(move_or_pass(d.move)).cast<std::string>() +
                   ", moves=" + py::repr(coord_list(d.moves)).cast<std::string>() +
                   ", value=" + py::repr(py::cast(d.value)).cast<std::string>() + ", depth=" + std::to_string(d.depth) +
                   ", exact=" + (d.exact ? "True" : "False") + ")";
        });

    // position and limits are taken by const reference, so None is refused with a TypeError and
    // one Limits object can serve many decisions. Everything after them is keyword-only, which
    // keeps the callbacks from being mixed up.
    m.def("go", &go, py::arg("position"), py::arg("limits"), py::kw_only(), py::arg("elapsed") = 0.0,
          py::arg("choose") = py::none(), py::arg("appraise") = py::none(), py::arg("observer") = py::none(),
          py::arg("stop") = py::none(),
          "One decision for the side to move, which must have a legal move (ValueError otherwise): solved "
          "exactly when the empty squares are at most limits.solve_up_to (with a budget, within half of what "
          "is left), else searched on the learnt table to limits.depth, or with a budget at depth 1, 2, ... "
          "until it ends, the depth in progress abandoned; the moves the search lists are confirmed one by "
          "one. With a budget, up to limits.wld_up_to empty squares a win/draw/loss solve (within half of "
          "what is left) first keeps the search to the winning (else drawing) moves, and the decision's "
          "outcome says the result. `elapsed`: seconds of the budget already gone. `choose(moves)` picks the move "
          "among the "
          "equally best (the first when None); `appraise(decision)` gives its estimate. `observer(info)` is "
          "called with an Info after each finished depth and each finished solve. Runs without the "
          "interpreter lock, taking it only for those calls; `stop` (a Stop) ends it with the last finished "
          "depth's answer, a signal with its exception");
}

}  // namespace tavrin::module
