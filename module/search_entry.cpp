#include "search_entry.h"

#include <pybind11/stl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../engine/ai_state.h"
#include "../engine/board.h"
#include "../engine/process_ai.h"
#include "../engine/search.h"
#include "../engine/stop_request.h"
#include "board_arg.h"
#include "stoppable.h"

namespace tavrin::module {

namespace {

// How long a call waits for a busy AI data before it polls its stop again.
constexpr auto LOCK_WAIT_STEP = std::chrono::milliseconds(1);

py::dict result_dict(const SearchResult& result) {
    py::dict out;
    py::list moves(result.moves.size());
    for (std::size_t i = 0; i < result.moves.size(); ++i)
        moves[i] = py::make_tuple(result.moves[i].col, result.moves[i].row);
    out["moves"] = std::move(moves);
    out["val"] = py::float_(result.value);
    return out;
}

// Takes `lock`'s mutex, polling `stop` while another call holds it; false
// when stop ended the wait. Called without the interpreter lock.
bool lock_unless_stopped(std::unique_lock<std::timed_mutex>& lock, StopRequest& stop) {
    while (!lock.try_lock_for(LOCK_WAIT_STEP))
        if (stop.poll()) return false;
    return true;
}

// Runs work(ai) on `ai` without the interpreter lock, once `mutex` is ours,
// and returns what it found. work returns an optional that is empty exactly
// when stop ended it; then, as when stop ends the wait for the mutex,
// run_stoppable raises, so the result below is never empty.
template <class Work>
auto with_ai(AiState& ai, std::timed_mutex& mutex, StopRequest& stop, Work&& work) {
    auto result = run_stoppable(stop, [&]() -> decltype(work(ai)) {
        std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
        if (!lock_unless_stopped(lock, stop)) return std::nullopt;
        return work(ai);
    });
    return std::move(*result);
}

py::dict search_on(AiState& ai, std::timed_mutex& mutex, const BoardArg& rows, int player, int depth, double alpha,
                   double beta, StopRequest* stop) {
    Board board = board_of(rows);
    if (depth < 0) throw py::value_error("depth must be 0 or more; got " + std::to_string(depth));
    StopRequest unstoppable;
    StopRequest& s = stop != nullptr ? *stop : unstoppable;
    return result_dict(with_ai(ai, mutex, s, [&](AiState& a) {
        return search_position(a, board, player, depth, alpha, beta, s);
    }));
}

// The AI data of one analysis: keys drawn when it is made, a table that
// starts empty and dies with it, never saved. Its searches find only what
// its own searches stored.
struct Analysis {
    AiState ai;
    std::timed_mutex mutex;

    Analysis() { ai.start_afresh(); }
};

}  // namespace

void register_search(py::module_& m) {
    m.def(
        "search",
        [](const BoardArg& rows, int player, int depth, double alpha, double beta, StopRequest* stop) {
            return search_on(process_ai(), process_ai_mutex(), rows, player, depth, alpha, beta, stop);
        },
        py::arg("board"), py::arg("player"), py::arg("depth"), py::arg("alpha"), py::arg("beta"), py::pos_only(),
        py::arg("stop") = py::none(),
        "_tavrin.minimax_moves on the same AI data, run without the interpreter lock; `stop` or a signal ends "
        "it early with Stopped or the signal's exception. Returns {\"moves\": [(col, row), ...], \"val\": score}");

    py::class_<Analysis>(m, "Analysis",
                         "AI data of its own for one analysis: fresh keys and an empty table, never saved")
        .def(py::init<>())
        .def(
            "search",
            [](Analysis& a, const BoardArg& rows, int player, int depth, double alpha, double beta, StopRequest* stop) {
                return search_on(a.ai, a.mutex, rows, player, depth, alpha, beta, stop);
            },
            py::arg("board"), py::arg("player"), py::arg("depth"), py::arg("alpha"), py::arg("beta"),
            py::pos_only(), py::arg("stop") = py::none(),
            "search() on this analysis's AI data. Returns {\"moves\": [(col, row), ...], \"val\": score}")
        .def(
            "clear",
            [](Analysis& a) {
                StopRequest signals_only;
                with_ai(a.ai, a.mutex, signals_only, [](AiState& ai) -> std::optional<bool> {
                    ai.tt.clear();
                    return true;
                });
            },
            "Empty the table, keeping the keys")
        .def_property_readonly(
            "entries",
            [](Analysis& a) {
                StopRequest signals_only;
                return with_ai(a.ai, a.mutex, signals_only,
                               [](AiState& ai) -> std::optional<std::size_t> { return ai.tt.size(); });
            },
            "Number of entries in the table");
}

}  // namespace tavrin::module
