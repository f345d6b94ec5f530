// The _tavrin extension module: init, save and minimax_moves.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "../engine/board.h"
#include "../engine/process_ai.h"
#include "../engine/search.h"
#include "../storage/ai_file.h"

namespace py = pybind11;

namespace {

// The AI data is the process's, shared with _tavrin_engine's searches (see
// engine/process_ai.h). These calls take no lock: each holds the interpreter
// lock throughout, and none is made while a search of _tavrin_engine runs.

// A path names the file up to its first zero byte, as the C library sees it.
void init_call(const std::string& path) { tavrin::load_or_start_afresh(tavrin::process_ai(), path.c_str()); }

void save_call(const std::string& path) { tavrin::save_bin(tavrin::process_ai(), path.c_str()); }

tavrin::Board copy_board(const std::vector<std::vector<int>>& rows) {
    if (rows.size() < 8)
        throw py::value_error("board must have at least 8 rows of at least 8 cells; got " +
                              std::to_string(rows.size()) + " rows");
    tavrin::Board board;
    for (std::size_t r = 0; r < 8; ++r) {
        if (rows[r].size() < 8)
            throw py::value_error("board must have at least 8 rows of at least 8 cells; row " + std::to_string(r) +
                                  " has " + std::to_string(rows[r].size()) + " cells");
        for (std::size_t c = 0; c < 8; ++c) board[r][c] = rows[r][c];
    }
    return board;
}

py::dict minimax_moves(const std::vector<std::vector<int>>& rows, int player, int depth, double alpha,
                       double beta) {
    tavrin::Board board = copy_board(rows);
    if (depth < 0) throw py::value_error("depth must be 0 or more; got " + std::to_string(depth));
    tavrin::SearchResult result = tavrin::search_position(tavrin::process_ai(), board, player, depth, alpha, beta);

    py::dict out;
    py::list moves(result.moves.size());
    for (std::size_t i = 0; i < result.moves.size(); ++i)
        moves[i] = py::make_tuple(result.moves[i].col, result.moves[i].row);
    out["moves"] = std::move(moves);
    out["val"] = py::float_(result.value);
    return out;
}

}  // namespace

PYBIND11_MODULE(_tavrin, m) {
    m.def("init", &init_call, "Load AI data from file (or generate fresh if missing)");
    m.def("save", &save_call, "Save AI data to file");
    m.def("minimax_moves", &minimax_moves, "Run minimax. Returns {\"moves\": [(col, row), ...], \"val\": score}");
}
