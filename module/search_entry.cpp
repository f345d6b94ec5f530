#include "search_entry.h"

#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../engine/ai_state.h"
#include "../engine/board.h"
#include "../engine/position_key.h"
#include "../engine/process_ai.h"
#include "../engine/search.h"
#include "../engine/stop_request.h"
#include "../storage/analysis_file.h"
#include "../storage/table_trim.h"
#include "board_arg.h"
#include "squares.h"
#include "stoppable.h"

namespace tavrin::module {

namespace {

// How long a call waits for a busy AI data before it polls its stop again.
constexpr auto LOCK_WAIT_STEP = std::chrono::milliseconds(1);

// Takes `lock`'s mutex, polling `stop` while another call holds it; false
// when stop ended the wait. Called without the interpreter lock.
bool lock_unless_stopped(std::unique_lock<std::timed_mutex>& lock, StopRequest& stop) {
    while (!lock.try_lock_for(LOCK_WAIT_STEP))
        if (stop.poll()) return false;
    return true;
}

// Runs work(ai) on the state that `state()` gives once `mutex` is ours (an
// analysis's load may put another in its place until then), without the
// interpreter lock, and returns what it found. work returns an optional that is empty exactly
// when stop ended it; then, as when stop ends the wait for the mutex,
// run_stoppable raises, so the result below is never empty.
template <class State, class Work>
auto with_ai(State&& state, std::timed_mutex& mutex, StopRequest& stop, Work&& work) {
    auto result = run_stoppable(stop, [&]() -> decltype(work(state())) {
        std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
        if (!lock_unless_stopped(lock, stop)) return std::nullopt;
        return work(state());
    });
    return std::move(*result);
}

// A search's answer with the positions it visited: the checks of its stop,
// one a node, which is also how a decision counts its nodes.
struct CountedSearch {
    SearchResult result;
    std::uint64_t nodes;
};

template <class State>
CountedSearch search_on(State&& state, std::timed_mutex& mutex, const BoardArg& rows, int player, int depth,
                        double alpha, double beta, StopRequest* stop) {
    Board board = board_of(rows);
    if (depth < 0) throw py::value_error("depth must be 0 or more; got " + std::to_string(depth));
    StopRequest unstoppable;
    StopRequest& s = stop != nullptr ? *stop : unstoppable;
    const std::uint64_t before = s.checks();
    SearchResult result =
        with_ai(state, mutex, s, [&](AiState& a) { return search_position(a, board, player, depth, alpha, beta, s); });
    return {std::move(result), s.checks() - before};
}

[[noreturn]] void raise_os_error(int error_number, const std::string& what, const std::string& path) {
    py::set_error(PyExc_OSError,
                  py::make_tuple(error_number, what + ": " + std::strerror(error_number), py::bytes(path)));
    throw py::error_already_set();
}

// Raises what a file's fault says: OSError for the system's, ValueError for
// its content's.
void raise_fault(const FileFault& fault, const std::string& path) {
    if (fault.error_number != 0) raise_os_error(fault.error_number, fault.what, path);
    if (!fault.fault.empty()) throw py::value_error(path + ": " + fault.fault);
}

// The AI data of one analysis: keys of its own, and a table that starts
// empty (or as a file has it) and dies with it unless it is saved. Its
// searches find only what its own searches stored or what it loaded.
struct Analysis {
    // Behind a pointer so that a load can build a whole new state and only
    // then take its place.
    std::unique_ptr<AiState> ai = std::make_unique<AiState>();
    std::timed_mutex mutex;

    // The current state, to be called with the mutex held.
    auto state() {
        return [this]() -> AiState& { return *ai; };
    }

    explicit Analysis(const std::optional<std::string>& keys_from) {
        FileFault fault;
        const std::optional<ZobristKeys> keys = keys_from ? read_file_keys(*keys_from, fault) : std::nullopt;
        if (keys_from) raise_fault(fault, *keys_from);
        if (keys) {
            ai->zob = *keys;
        } else {
            ai->start_afresh();
        }
    }
};

}  // namespace

void register_search(py::module_& m) {
    py::class_<CountedSearch>(m, "SearchResult",
                              "A search's answer: every move reaching its value, the value, and the positions "
                              "visited")
        .def_property_readonly(
            "moves", [](const CountedSearch& r) { return coord_list(r.result.moves); },
            "Every move that reached the value exactly, (col, row), in the order searched; empty for a leaf and "
            "for a side without a legal move")
        .def_property_readonly(
            "val", [](const CountedSearch& r) { return r.result.value; }, "The value, black's view")
        .def_readonly("nodes", &CountedSearch::nodes, "Positions the search visited, as a decision counts them")
        .def(
            "__eq__",
            [](const CountedSearch& a, const CountedSearch& b) {
                // Values compare as doubles do: a NaN answer equals nothing. The answer is
                // what compares; the count depends on what the table held.
                return a.result.value == b.result.value && a.result.moves == b.result.moves;
            },
            py::is_operator())
        .def("__repr__", [](const CountedSearch& r) {
            return "SearchResult(moves=" + py::repr(coord_list(r.result.moves)).cast<std::string>() +
                   ", val=" + py::repr(py::float_(r.result.value)).cast<std::string>() + ")";
        });
    py::class_<TableHold>(m, "TableHold", "What a table holds after between_decisions()")
        .def_readonly("entries", &TableHold::entries, "Entries held now")
        .def_readonly("dropped", &TableHold::dropped, "Entries dropped now to make room")
        .def_readonly("refused", &TableHold::refused,
                      "New entries refused at the limit since the table was last emptied")
        .def_readonly("bytes", &TableHold::bytes, "Bytes held by the table");
    py::class_<TTEntry>(m, "TableEntry", "A table's entry for one position")
        .def_readonly("value", &TTEntry::value, "The stored value, black's view")
        .def_property_readonly(
            "flag", [](const TTEntry& e) { return py::str(std::string(1, static_cast<char>(e.flag))); },
            "\"E\" exact, \"L\" a lower bound, \"U\" an upper bound (a file's entry keeps any byte)")
        .def_readonly("depth", &TTEntry::depth, "The depth searched")
        .def_property_readonly(
            "moves", [](const TTEntry& e) { return coord_list(e.moves); }, "The best moves stored, (col, row)")
        .def(
            "__eq__",
            [](const TTEntry& a, const TTEntry& b) {
                return a.value == b.value && a.flag == b.flag && a.depth == b.depth && a.moves == b.moves;
            },
            py::is_operator())
        .def("__repr__", [](const TTEntry& e) {
            return "TableEntry(value=" + py::repr(py::float_(e.value)).cast<std::string>() + ", flag='" +
                   std::string(1, static_cast<char>(e.flag)) + "', depth=" + std::to_string(e.depth) +
                   ", moves=" + py::repr(coord_list(e.moves)).cast<std::string>() + ")";
        });

    m.def(
        "search",
        [](const BoardArg& rows, int player, int depth, double alpha, double beta, StopRequest* stop) {
            return search_on([]() -> AiState& { return process_ai(); }, process_ai_mutex(), rows, player, depth, alpha,
                             beta, stop);
        },
        py::arg("board"), py::arg("player"), py::arg("depth"), py::arg("alpha"), py::arg("beta"), py::pos_only(),
        py::arg("stop") = py::none(),
        "_tavrin.minimax_moves on the same AI data, run without the interpreter lock; `stop` or a signal ends "
        "it early with Stopped or the signal's exception. Returns a SearchResult");

    m.def(
        "between_decisions",
        [](std::size_t more, std::uint64_t max_bytes, bool whole) {
            StopRequest signals_only;
            return with_ai(
                []() -> AiState& { return process_ai(); }, process_ai_mutex(), signals_only,
                [&](AiState& a) -> std::optional<TableHold> { return hold_table(a.tt, more, max_bytes, whole); });
        },
        py::arg("more"), py::arg("max_bytes"), py::arg("whole"), py::pos_only(),
        "Between decisions: make room in the AI data's table for `more` entries beyond those it holds, so "
        "that no search grows it. With max_bytes (0: no bound), the table never holds more than that: "
        "it stops growing at a limit whose last growth fits the bound (with `whole`, it takes that limit "
        "at once, its memory coming as it is used, and never grows again), and when the room is not "
        "there it keeps its most valuable entries (the deepest, then exact values over bounds) and drops "
        "the rest. Returns a TableHold. Nothing changes when the "
        "memory for growth is not there");

    py::class_<Analysis>(m, "Analysis",
                         "AI data of its own for one analysis: fresh keys, or those of an AI data file, and an "
                         "empty table")
        .def(py::init<const std::optional<std::string>&>(), py::kw_only(), py::arg("keys_from") = py::none(),
             "keys_from: a path (os.fsencode) whose AI data file gives the keys; fresh keys when no file is "
             "there. ValueError for a file that is not an AI data file, OSError when it cannot be read")
        .def(
            "search",
            [](Analysis& a, const BoardArg& rows, int player, int depth, double alpha, double beta, StopRequest* stop) {
                return search_on(a.state(), a.mutex, rows, player, depth, alpha, beta, stop);
            },
            py::arg("board"), py::arg("player"), py::arg("depth"), py::arg("alpha"), py::arg("beta"), py::pos_only(),
            py::arg("stop") = py::none(), "search() on this analysis's AI data. Returns a SearchResult")
        .def(
            "clear",
            [](Analysis& a) {
                StopRequest signals_only;
                with_ai(a.state(), a.mutex, signals_only, [](AiState& ai) -> std::optional<bool> {
                    ai.tt.clear();
                    return true;
                });
            },
            "Empty the table, keeping the keys")
        .def(
            "between_decisions",
            [](Analysis& a, std::size_t more, std::uint64_t max_bytes, bool whole) {
                StopRequest signals_only;
                return with_ai(a.state(), a.mutex, signals_only, [&](AiState& ai) -> std::optional<TableHold> {
                    return hold_table(ai.tt, more, max_bytes, whole);
                });
            },
            py::arg("more"), py::arg("max_bytes"), py::arg("whole"), py::pos_only(),
            "between_decisions() on this analysis's table")
        .def_property_readonly(
            "entries",
            [](Analysis& a) {
                StopRequest signals_only;
                return with_ai(a.state(), a.mutex, signals_only,
                               [](AiState& ai) -> std::optional<std::size_t> { return ai.tt.size(); });
            },
            "Number of entries in the table")
        .def(
            "save",
            [](Analysis& a, const std::string& path) {
                StopRequest signals_only;
                raise_fault(with_ai(a.state(), a.mutex, signals_only,
                                    [&](AiState& ai) -> std::optional<FileFault> { return write_whole(ai, path); }),
                            path);
            },
            py::arg("path"), py::pos_only(),
            "Write the keys and the table as an AI data file at path (os.fsencode), replacing it atomically; "
            "OSError when it cannot be written, and then the file is as it was")
        .def(
            "load",
            [](Analysis& a, const std::string& path) {
                // Read into a state of its own, outside the mutex, so that a
                // file that fails halfway leaves this analysis as it was; a
                // signal ends the read at its next poll.
                auto loaded = std::make_unique<AiState>();
                StopRequest signals_only;
                raise_fault(*run_stoppable(
                                signals_only,
                                [&]() -> std::optional<FileFault> { return read_whole(*loaded, path, signals_only); }),
                            path);
                // The old state dies here, once no call can still reach it:
                // every call takes the state only with the mutex held.
                StopRequest again;
                with_ai(a.state(), a.mutex, again, [&](AiState&) -> std::optional<bool> {
                    a.ai.swap(loaded);
                    return true;
                });
            },
            py::arg("path"), py::pos_only(),
            "Replace the keys and the table by those of the AI data file at path (os.fsencode); ValueError "
            "for a file that does not load whole, OSError when it cannot be opened, and then nothing changes")
        .def(
            "lookup",
            [](Analysis& a, const BoardArg& rows, int player) {
                const Board board = board_of(rows);
                StopRequest signals_only;
                const auto entry = with_ai(a.state(), a.mutex, signals_only,
                                           [&](AiState& ai) -> std::optional<std::optional<TTEntry>> {
                                               return std::optional<std::optional<TTEntry>>(
                                                   std::in_place, ai.tt.lookup(root_key(ai.zob, board, player)));
                                           });
                return entry;
            },
            py::arg("board"), py::arg("player"), py::pos_only(),
            "The table's entry for the position with player to move, or None");
}

}  // namespace tavrin::module
