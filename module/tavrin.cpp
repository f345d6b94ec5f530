// The _tavrin extension module: init, save and minimax_moves.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "../engine/board.h"
#include "../engine/process_ai.h"
#include "../engine/search.h"
#include "../storage/ai_file.h"
#include "board_arg.h"

namespace py = pybind11;

namespace {

// The AI data is the process's, shared with tavrin._core's searches (see
// engine/process_ai.h). These calls take no lock: each holds the interpreter
// lock throughout, and none is made while a search of tavrin._core runs.

// A path names the file up to its first zero byte, as the C library sees it.
void init_call(const std::string& path) { tavrin::load_or_start_afresh(tavrin::process_ai(), path.c_str()); }

void save_call(const std::string& path) { tavrin::save_bin(tavrin::process_ai(), path.c_str()); }

py::dict minimax_moves(const tavrin::module::BoardArg& rows, int player, int depth, double alpha, double beta) {
    tavrin::Board board = tavrin::module::board_of(rows);
    if (depth < 0) throw py::value_error("depth must be 0 or more; got " + std::to_string(depth));
    tavrin::SearchResult result = tavrin::search_position(tavrin::process_ai(), board, player, depth, alpha, beta);

    // The two keys are made once: building them from C strings on every
    // call costs about as much as a depth-0 search. Never released, since
    // the module cannot be unloaded while its process runs.
    static PyObject* moves_key = nullptr;
    static PyObject* val_key = nullptr;
    if (moves_key == nullptr && (moves_key = PyUnicode_InternFromString("moves")) == nullptr)
        throw py::error_already_set();
    if (val_key == nullptr && (val_key = PyUnicode_InternFromString("val")) == nullptr) throw py::error_already_set();
    py::dict out;
    py::list moves(result.moves.size());
    for (std::size_t i = 0; i < result.moves.size(); ++i)
        moves[i] = py::make_tuple(result.moves[i].col, result.moves[i].row);
    out[py::handle(moves_key)] = std::move(moves);
    out[py::handle(val_key)] = py::float_(result.value);
    return out;
}

}  // namespace

PYBIND11_MODULE(_tavrin, m) {
    m.def("init", &init_call, "Load AI data from file (or generate fresh if missing)");
    m.def("save", &save_call, "Save AI data to file");
    m.def("minimax_moves", &minimax_moves, "Run minimax. Returns {\"moves\": [(col, row), ...], \"val\": score}");
}
