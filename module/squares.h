// Squares as the Python layer writes them: (col, row) tuples, None for a pass.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "../engine/board.h"

namespace tavrin::module {

inline pybind11::tuple coord_tuple(Coord c) { return pybind11::make_tuple(c.col, c.row); }

inline pybind11::list coord_list(const std::vector<Coord>& coords) {
    pybind11::list out(coords.size());
    for (std::size_t i = 0; i < coords.size(); ++i) out[i] = coord_tuple(coords[i]);
    return out;
}

// A square 8 * row + col, or a negative one for a pass (None).
inline pybind11::object square_or_pass(int sq) {
    if (sq < 0) return pybind11::none();
    return pybind11::make_tuple(sq & 7, sq >> 3);
}

inline pybind11::list square_list(const std::vector<int>& squares) {
    pybind11::list out(squares.size());
    for (std::size_t i = 0; i < squares.size(); ++i) out[i] = square_or_pass(squares[i]);
    return out;
}

}  // namespace tavrin::module
