// Bitboards: one bit per square, bit 8 * row + col, so ascending bit order is
// the row-major scan order of the rules. A position is three disjoint masks,
// one per cell class; a square in none of them is empty.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "board.h"

namespace tavrin {

using Bitboard = std::uint64_t;

struct Position {
    Bitboard black;
    Bitboard white;
    // Cells holding any code other than 0, 1 and 2. They count for nobody and
    // are an opponent disc for both sides; once turned by a move they leave
    // this class for good, since taking the move back writes a player code.
    Bitboard odd;
};

constexpr Bitboard square_bit(int sq) { return Bitboard{1} << sq; }
constexpr int square_of(std::int32_t col, std::int32_t row) { return 8 * row + col; }
constexpr Coord coord_of(int sq) { return {sq & 7, sq >> 3}; }

constexpr Bitboard COL_0 = 0x0101010101010101ull;
constexpr Bitboard COL_7 = COL_0 << 7;

// Step offset of direction d in bit positions: +1 is one column right, +8 one
// row down.
constexpr int direction_offset(int d) { return 8 * DY[d] + DX[d]; }

// RAYS[d][sq]: the squares met walking from sq in direction d to the edge,
// sq itself excluded.
constexpr std::array<std::array<Bitboard, 64>, 8> RAYS = [] {
    std::array<std::array<Bitboard, 64>, 8> rays{};
    for (int d = 0; d < 8; ++d) {
        for (int sq = 0; sq < 64; ++sq) {
            Bitboard ray = 0;
            const Coord from = coord_of(sq);
            int x = from.col + DX[d];
            int y = from.row + DY[d];
            while (x >= 0 && x <= 7 && y >= 0 && y <= 7) {
                ray |= square_bit(square_of(x, y));
                x += DX[d];
                y += DY[d];
            }
            rays[d][sq] = ray;
        }
    }
    return rays;
}();

namespace detail {

// Two bitboards in one vector: one lane per direction, or per side.
using BitboardPair = Bitboard __attribute__((vector_size(16)));

}  // namespace detail

Position position_of(const Board& board);

// Writes a position back into board: a square still holding an odd code
// keeps the code it has in board, every other square gets 0, 1 or 2.
void store_position(const Position& pos, Board& board);

}  // namespace tavrin
