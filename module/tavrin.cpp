// The _tavrin extension module: init, save and minimax_moves.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "../engine/board.h"
#include "../engine/process_ai.h"
#include "../engine/search.h"
#include "../storage/ai_file.h"
#include "board_arg.h"

namespace py = pybind11;

namespace tavrin::module {

// A path as the string caster reads it (str, bytes or bytearray, taken as
// bytes), under a name that says so in the rendered signatures: the plain
// string caster calls all three "str".
struct PathArg {
    std::string bytes;
};

}  // namespace tavrin::module

namespace pybind11::detail {

template <>
struct type_caster<tavrin::module::PathArg> {
    PYBIND11_TYPE_CASTER(tavrin::module::PathArg, const_name("str | bytes | bytearray"));

    bool load(handle src, bool convert) {
        make_caster<std::string> text;
        if (!text.load(src, convert)) return false;
        value.bytes = cast_op<std::string&&>(std::move(text));
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

using tavrin::module::PathArg;

// The AI data is the process's, shared with _tavrin_engine's searches (see
// engine/process_ai.h). These calls take no lock: each holds the interpreter
// lock throughout, and none is made while a search of _tavrin_engine runs.

// A path names the file up to its first zero byte, as the C library sees it.
void init_call(const PathArg& path) { tavrin::load_or_start_afresh(tavrin::process_ai(), path.bytes.c_str()); }

void save_call(const PathArg& path) { tavrin::save_bin(tavrin::process_ai(), path.bytes.c_str()); }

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
    if (val_key == nullptr && (val_key = PyUnicode_InternFromString("val")) == nullptr)
        throw py::error_already_set();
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
    m.doc() =
        "Reversi move search with a learning transposition table.\n"
        "\n"
        "init(path) loads the AI data file (the position keys and the table of\n"
        "what earlier searches found) or, when it cannot be loaded, draws fresh\n"
        "keys and starts with an empty table; save(path) writes it back;\n"
        "minimax_moves(board, player, depth, alpha, beta) searches a position.\n"
        "board is 8 rows of 8 cells, board[row][col], 0 empty, 1 black, 2 white;\n"
        "player is 1 (black) or 2 (white); values are from black's side.\n"
        "Nothing is saved unless save is called. Every parameter is positional.";
    // Parameter names for help() and the signatures; every parameter stays
    // positional only (py::pos_only), so a call by keyword is refused as
    // before.
    m.def("init", &init_call, py::arg("path"), py::pos_only(), "Load AI data from file (or generate fresh if missing)");
    m.def("save", &save_call, py::arg("path"), py::pos_only(), "Save AI data to file");
    m.def("minimax_moves", &minimax_moves, py::arg("board"), py::arg("player"), py::arg("depth"), py::arg("alpha"),
          py::arg("beta"), py::pos_only(), "Run minimax. Returns {\"moves\": [(col, row), ...], \"val\": score}");
}
