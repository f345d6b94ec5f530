// The board argument of the search calls, as pybind11 would convert a list
// of lists of 32-bit integers, with a direct read for the common shape: a
// list of 8 lists of 8 exact ints. Converting through nested vectors
// allocates nine of them per call, which costs as much as a depth-0 search.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "../engine/board.h"

namespace tavrin::module {

using Rows = std::vector<std::vector<int>>;

// Either the cells already read (direct) or the rows as pybind11 converted
// them; board_of gives the Board in both cases.
struct BoardArg {
    Board board{};
    bool direct = false;
    Rows rows;
};

// A list of exactly 8 lists of exactly 8 exact ints, each within int32,
// read into board; false for anything else, which then takes pybind11's
// conversion. Reading runs no Python code (no __index__, no __len__ of a
// subclass), so the lists cannot change under it and nothing needs undoing.
inline bool read_exact_board(PyObject* src, Board& board) {
    if (!PyList_CheckExact(src) || PyList_GET_SIZE(src) != 8) return false;
    for (Py_ssize_t r = 0; r < 8; ++r) {
        PyObject* row = PyList_GET_ITEM(src, r);
        if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != 8) return false;
        for (Py_ssize_t c = 0; c < 8; ++c) {
            PyObject* cell = PyList_GET_ITEM(row, c);
            if (!PyLong_CheckExact(cell)) return false;
            long v;
            if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(cell))) {
                v = static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(cell)));
            } else {
                int overflow = 0;
                v = PyLong_AsLongAndOverflow(cell, &overflow);
                if (overflow != 0) return false;
            }
            // Out of range goes the slow way too, which rejects it with the
            // usual TypeError.
            if (v < INT32_MIN || v > INT32_MAX) return false;
            board[r][c] = static_cast<std::int32_t>(v);
        }
    }
    return true;
}

// The first eight cells of the first eight rows; a ValueError, raised after
// every argument has converted, for a board with fewer.
inline Board board_of(const BoardArg& arg) {
    if (arg.direct) return arg.board;
    const Rows& rows = arg.rows;
    if (rows.size() < 8)
        throw pybind11::value_error("board must have at least 8 rows of at least 8 cells; got " +
                                    std::to_string(rows.size()) + " rows");
    Board board;
    for (std::size_t r = 0; r < 8; ++r) {
        if (rows[r].size() < 8)
            throw pybind11::value_error("board must have at least 8 rows of at least 8 cells; row " +
                                        std::to_string(r) + " has " + std::to_string(rows[r].size()) + " cells");
        for (std::size_t c = 0; c < 8; ++c) board[r][c] = rows[r][c];
    }
    return board;
}

// A whole board, as the solver and the decisions take it: exactly 8 rows of
// exactly 8 cells, each EMPTY, BLACK or WHITE (the searches read the first 8
// of longer ones, and any value); a ValueError naming the fault otherwise.
inline Board whole_board_of(const BoardArg& arg) {
    if (!arg.direct) {
        const Rows& rows = arg.rows;
        if (rows.size() != 8) throw pybind11::value_error("board must have 8 rows; got " + std::to_string(rows.size()));
        for (std::size_t r = 0; r < 8; ++r)
            if (rows[r].size() != 8)
                throw pybind11::value_error("board rows must have 8 cells; row " + std::to_string(r) + " has " +
                                            std::to_string(rows[r].size()));
    }
    const Board board = board_of(arg);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const std::int32_t v = board[r][c];
            if (v != EMPTY && v != BLACK && v != WHITE)
                throw pybind11::value_error("board cells must be 0, 1 or 2; row " + std::to_string(r) + " col " +
                                            std::to_string(c) + " holds " + std::to_string(v));
        }
    return board;
}

}  // namespace tavrin::module

namespace pybind11::detail {

// Named as the nested vectors are, so signatures, docstrings and the
// TypeError of a mismatch read as before.
template <>
struct type_caster<tavrin::module::BoardArg> {
    PYBIND11_TYPE_CASTER(tavrin::module::BoardArg, make_caster<tavrin::module::Rows>::name);

    bool load(handle src, bool convert) {
        value.direct = tavrin::module::read_exact_board(src.ptr(), value.board);
        if (value.direct) return true;
        make_caster<tavrin::module::Rows> rows;
        if (!rows.load(src, convert)) return false;
        value.rows = cast_op<tavrin::module::Rows&&>(std::move(rows));
        return true;
    }
};

}  // namespace pybind11::detail
