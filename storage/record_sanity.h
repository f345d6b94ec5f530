// What no search stores and a file can still bring: a value that is not a
// finite number, a move off the board. The engine takes such entries as they
// are; the game program and the file tools tell them apart.
#pragma once

#include <cmath>
#include <span>

#include "../engine/board.h"

namespace tavrin {

inline bool value_is_sound(double value) { return std::isfinite(value); }

inline bool moves_on_board(std::span<const Coord> moves) {
    for (const Coord& c : moves)
        if (c.col < 0 || c.col > 7 || c.row < 0 || c.row > 7) return false;
    return true;
}

inline bool entry_is_sound(double value, std::span<const Coord> moves) {
    return value_is_sound(value) && moves_on_board(moves);
}

}  // namespace tavrin
