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
    const detail::BitboardPair up =
        detail::climbing_flips(rays.first, own2, opp2) | detail::climbing_flips(rays.second, own2, opp2);
    return up[0] | up[1] | flips_in_direction<4>(own, opp, sq) | flips_in_direction<5>(own, opp, sq) |
           flips_in_direction<6>(own, opp, sq) | flips_in_direction<7>(own, opp, sq);
}

namespace detail {

// Four bitboards in one AVX2 vector, one direction per lane.
using BitboardQuad = Bitboard __attribute__((vector_size(32)));

// Per square, the rays of the four climbing directions (0 to 3) in one
// vector and those of the four falling ones (4 to 7) in another.
struct alignas(32) LineMasks {
    BitboardQuad climbing;
    BitboardQuad falling;
};

constexpr std::array<LineMasks, 64> LINE_MASKS = [] {
    std::array<LineMasks, 64> t{};
    for (int sq = 0; sq < 64; ++sq) {
        t[sq].climbing = BitboardQuad{RAYS[0][sq], RAYS[1][sq], RAYS[2][sq], RAYS[3][sq]};
        t[sq].falling = BitboardQuad{RAYS[4][sq], RAYS[5][sq], RAYS[6][sq], RAYS[7][sq]};
    }
    return t;
}();

// The step of each falling direction, as a right shift.
constexpr BitboardQuad FALLING_STEP = {-direction_offset(4), -direction_offset(5), -direction_offset(6),
                                       -direction_offset(7)};
static_assert(direction_offset(0) > 0 && direction_offset(1) > 0 && direction_offset(2) > 0 &&
              direction_offset(3) > 0 && direction_offset(4) < 0 && direction_offset(5) < 0 &&
              direction_offset(6) < 0 && direction_offset(7) < 0);

}  // namespace detail

// collect_flips with all eight directions in two AVX2 vectors: only for
// code built for AVX2 (x86-64-v3), into which it is forced inline, since a
// 32-byte vector may cross no call there. Scalars in, a scalar out.
//
// Per direction the ray's stops are its own discs and empty cells. A
// climbing ray's nearest stop is its lowest bit, isolated by x & -x as in
// flips_in_direction. A falling ray's nearest stop is its highest bit, for
// which AVX2 has no lane-wise count; instead the stops are smeared along the
// ray away from the square (three shifts by 1, 2 and 4 steps reach the
// farthest of seven squares), so the smear holds the nearest stop and every
// ray square beyond it: the run is the ray outside the smear, and the
// nearest stop the one stop not in the smear moved one step on. A shift
// past a ray's end only ever lands beyond it, so the smear never covers a
// square nearer than the nearest stop. Either way the run turns when the
// nearest stop is an own disc.
[[gnu::always_inline]] inline Bitboard collect_flips_lines(Bitboard own, Bitboard opp, int sq) {
    using detail::BitboardQuad;
    const detail::LineMasks& m = detail::LINE_MASKS[sq];
    const BitboardQuad own4 = {own, own, own, own};
    const BitboardQuad opp4 = {opp, opp, opp, opp};

    const BitboardQuad up_stops = m.climbing & ~opp4;
    const BitboardQuad up_outflank = up_stops & -up_stops & own4;
    // A vector comparison is -1 where true: outflank - 1 where it is set.
    const BitboardQuad up = (up_outflank + (up_outflank != 0)) & m.climbing;

    const BitboardQuad step = detail::FALLING_STEP;
    const BitboardQuad down_stops = m.falling & ~opp4;
    BitboardQuad smear = down_stops | (down_stops >> step);
    smear |= smear >> (step + step);
    smear |= smear >> (step << 2);
    const BitboardQuad nearest = down_stops & ~(smear >> step);
    const BitboardQuad down = m.falling & ~smear & ~((nearest & own4) == 0);

    const BitboardQuad both = up | down;
    return (both[0] | both[1]) | (both[2] | both[3]);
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
