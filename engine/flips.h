// The capture rule on bitboards: the discs a move turns, as one mask, and
// playing or taking back a move with that mask. own holds the mover's discs,
// opp every other non-empty cell (the other side's discs and the odd codes).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "bitboard.h"
#include "board.h"

namespace tavrin {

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

namespace detail {

// The rays of the four directions that climb in bit order (0 to 3), two to a
// vector, so one vector pass serves two directions.
struct alignas(16) ClimbingRays {
    BitboardPair first;   // directions 0 and 2
    BitboardPair second;  // directions 1 and 3
};

constexpr std::array<ClimbingRays, 64> CLIMBING_RAYS = [] {
    std::array<ClimbingRays, 64> t{};
    for (int sq = 0; sq < 64; ++sq) {
        t[sq].first = BitboardPair{RAYS[0][sq], RAYS[2][sq]};
        t[sq].second = BitboardPair{RAYS[1][sq], RAYS[3][sq]};
    }
    return t;
}();

// flips_in_direction for two climbing directions at once. A vector
// comparison is -1 where true, so adding it takes one off exactly the lanes
// whose outflank is not zero.
inline BitboardPair climbing_flips(BitboardPair ray, BitboardPair own, BitboardPair opp) {
    const BitboardPair stops = ray & ~opp;
    const BitboardPair outflank = stops & -stops & own;
    return (outflank + (outflank != 0)) & ray;
}

}  // namespace detail

// Every disc the move on the empty square sq turns, all eight directions.
inline Bitboard collect_flips(Bitboard own, Bitboard opp, int sq) {
    const detail::BitboardPair own2 = {own, own};
    const detail::BitboardPair opp2 = {opp, opp};
    const detail::ClimbingRays& rays = detail::CLIMBING_RAYS[sq];
    const detail::BitboardPair up = detail::climbing_flips(rays.first, own2, opp2) |
                                    detail::climbing_flips(rays.second, own2, opp2);
    return up[0] | up[1] | flips_in_direction<4>(own, opp, sq) | flips_in_direction<5>(own, opp, sq) |
           flips_in_direction<6>(own, opp, sq) | flips_in_direction<7>(own, opp, sq);
}

// player is 1 or 2. The square and the flips become player's; taking the move
// back empties the square and gives every flip to the opponent, whatever it
// held before, exactly as the array rules write codes.
inline void apply_move(Position& pos, std::int32_t player, int sq, Bitboard flips) {
    Bitboard& own = player == BLACK ? pos.black : pos.white;
    Bitboard& other = player == BLACK ? pos.white : pos.black;
    own |= square_bit(sq) | flips;
    other &= ~flips;
    pos.odd &= ~flips;
}

inline void undo_move(Position& pos, std::int32_t player, int sq, Bitboard flips) {
    Bitboard& own = player == BLACK ? pos.black : pos.white;
    Bitboard& other = player == BLACK ? pos.white : pos.black;
    own &= ~(square_bit(sq) | flips);
    other |= flips;
    pos.odd &= ~flips;
}

}  // namespace tavrin
