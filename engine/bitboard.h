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

// Every square one step in direction d from a square of b, dropping steps
// that would leave the board through a side edge or the top or bottom.
template <int D>
constexpr Bitboard shift(Bitboard b) {
    if constexpr (DX[D] == 1) b &= ~COL_7;
    if constexpr (DX[D] == -1) b &= ~COL_0;
    constexpr int off = direction_offset(D);
    if constexpr (off > 0) return b << off;
    else return b >> -off;
}

// RAYS[d][sq]: the squares met walking from sq in direction d to the edge,
// sq itself excluded.
constexpr std::array<std::array<Bitboard, 64>, 8> RAYS = [] {
    std::array<std::array<Bitboard, 64>, 8> rays{};
    for (int d = 0; d < 8; ++d) {
        for (int sq = 0; sq < 64; ++sq) {
            Bitboard ray = 0;
            int x = (sq & 7) + DX[d];
            int y = (sq >> 3) + DY[d];
            while (x >= 0 && x <= 7 && y >= 0 && y <= 7) {
                ray |= square_bit(8 * y + x);
                x += DX[d];
                y += DY[d];
            }
            rays[d][sq] = ray;
        }
    }
    return rays;
}();

// The discs that own captures in direction d from the empty square sq:
// the unbroken run of opp discs next to sq, when the cell beyond it is own.
// Branch-free, since whether a direction captures is close to a coin toss.
template <int D>
inline Bitboard flips_in_direction(Bitboard own, Bitboard opp, int sq) {
    const Bitboard ray = RAYS[D][sq];
    const Bitboard stops = ray & ~opp;  // own discs and empty cells
    if constexpr (direction_offset(D) > 0) {
        // The ray climbs in bit order: the nearest stop is its lowest bit,
        // and the run is every ray square below it.
        const Bitboard outflank = stops & (~stops + 1) & own;
        return (outflank - (outflank != 0)) & ray;
    } else {
        // The nearest stop is the highest bit; the run is every ray square
        // above it. With no stop at all, bit 0 stands in and is no stop.
        // (63 ^ n is 63 - n here, and folds into the bit scan.)
        const Bitboard first = Bitboard{1} << (63 ^ std::countl_zero(stops | 1));
        const Bitboard outflank = first & stops & own;
        return ray & (Bitboard{0} - (outflank << 1));
    }
}

Position position_of(const Board& board);

// Writes a position back into board: a square still holding an odd code
// keeps the code it has in board, every other square gets 0, 1 or 2.
void store_position(const Position& pos, Board& board);

}  // namespace tavrin
