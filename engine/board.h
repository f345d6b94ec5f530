// Board, player codes, coordinates and the direction tables the rules walk.
#pragma once

#include <array>
#include <cstdint>

namespace tavrin {

// Indexed [row][col]. Cells hold 0 (empty), 1 (black) or 2 (white); any other
// code is carried as it is and counts as an opponent disc for both sides.
using Board = std::array<std::array<std::int32_t, 8>, 8>;

constexpr std::int32_t EMPTY = 0;
constexpr std::int32_t BLACK = 1;
constexpr std::int32_t WHITE = 2;

constexpr std::int32_t opponent(std::int32_t player) { return player == BLACK ? WHITE : BLACK; }

struct Coord {
    std::int32_t col;
    std::int32_t row;
    friend constexpr bool operator==(Coord a, Coord b) { return a.col == b.col && a.row == b.row; }
};

// Directions are always walked in this index order; flip lists and therefore
// child keys depend on it.
constexpr std::array<std::int32_t, 8> DX = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr std::array<std::int32_t, 8> DY = {0, 1, 1, 1, 0, -1, -1, -1};

}  // namespace tavrin
