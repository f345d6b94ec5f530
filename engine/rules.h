// The capture rule, move generation, mobility, and playing a move in place.
// The search works on bitboards; the Board forms serve callers that hold an
// 8x8 array and want flip lists in the rule's order.
#pragma once

#include <vector>

#include "bitboard.h"
#include "board.h"

namespace tavrin {

// ---- Bitboard forms. own holds the mover's discs, opp every other
// non-empty cell (the other side's discs and the odd codes).

namespace detail {

using BitboardPair = Bitboard __attribute__((vector_size(16)));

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

inline Bitboard collect_flips(Bitboard own, Bitboard opp, int sq) {
    const detail::BitboardPair own2 = {own, own};
    const detail::BitboardPair opp2 = {opp, opp};
    const detail::ClimbingRays& rays = detail::CLIMBING_RAYS[sq];
    const detail::BitboardPair up = detail::climbing_flips(rays.first, own2, opp2) |
                                    detail::climbing_flips(rays.second, own2, opp2);
    return up[0] | up[1] | flips_in_direction<4>(own, opp, sq) | flips_in_direction<5>(own, opp, sq) |
           flips_in_direction<6>(own, opp, sq) | flips_in_direction<7>(own, opp, sq);
}

namespace detail {

// Runs of opp discs that start next to an own disc, followed along a
// direction of DIR bit positions (one direction shifting left, its opposite
// shifting right), then stepped once more onto the squares beyond them.
// opp must already exclude the edge columns for directions with a column
// step: a capturing run never contains them, and without them no run wraps
// from one row into the next. Doubling the step reaches runs of six in four
// rounds. T is Bitboard or a vector of two Bitboards. rules.cpp holds a
// four-lane copy for AVX2.
template <int DIR, class T>
inline T beyond_runs(T own, T opp) {
    T left = opp & (own << DIR);
    T right = opp & (own >> DIR);
    left |= opp & (left << DIR);
    right |= opp & (right >> DIR);
    const T opp_left = opp & (opp << DIR);
    const T opp_right = opp & (opp >> DIR);
    left |= opp_left & (left << (2 * DIR));
    right |= opp_right & (right >> (2 * DIR));
    left |= opp_left & (left << (2 * DIR));
    right |= opp_right & (right >> (2 * DIR));
    return (left << DIR) | (right >> DIR);
}

constexpr Bitboard INNER_COLUMNS = ~(COL_0 | COL_7);

template <class T>
inline T reach(T own, T opp) {
    const T inner = opp & INNER_COLUMNS;
    return beyond_runs<1>(own, inner) | beyond_runs<8>(own, opp) | beyond_runs<7>(own, inner) |
           beyond_runs<9>(own, inner);
}

}  // namespace detail

// The squares of the mover's legal moves; ascending bits are the row-major
// generation order.
inline Bitboard legal_moves(Bitboard own, Bitboard opp) { return detail::reach(own, opp) & ~(own | opp); }

// Black's and white's move squares in one pass, one side per vector lane.
struct MovePair {
    Bitboard black;
    Bitboard white;
};

inline MovePair legal_moves_both(const Position& pos) {
    const detail::BitboardPair own = {pos.black, pos.white};
    const detail::BitboardPair opp = {pos.white | pos.odd, pos.black | pos.odd};
    const detail::BitboardPair moves = detail::reach(own, opp);
    const Bitboard empty = ~(pos.black | pos.white | pos.odd);
    return {moves[0] & empty, moves[1] & empty};
}

struct MobilityPair {
    std::int32_t black;
    std::int32_t white;
};

// legal_moves_both of each of n positions. Where the processor has AVX2 it
// takes two positions per pass, one side of one position per lane; the
// squares are the same either way.
void legal_moves_both_each(const Position* pos, int n, MovePair* out);
// The form for processors without AVX2, named so tests can run it anywhere.
void legal_moves_both_each_portable(const Position* pos, int n, MovePair* out);

inline MobilityPair mobility_of(MovePair moves) { return {std::popcount(moves.black), std::popcount(moves.white)}; }
inline MobilityPair mobility_both(const Position& pos) { return mobility_of(legal_moves_both(pos)); }

inline std::int32_t mobility(Bitboard own, Bitboard opp) { return std::popcount(legal_moves(own, opp)); }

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

// ---- Board forms. player may be any code: the mover's discs are the cells
// holding it (none for 0), its opponents every other non-empty cell.

struct Move {
    std::int32_t col;
    std::int32_t row;
    // Turned discs: capturing runs in direction order, each nearest first.
    std::vector<Coord> flips;
};

// The caller guarantees that (col, row) is empty.
std::vector<Coord> collect_flips(const Board& board, std::int32_t player, std::int32_t col, std::int32_t row);

// Row-major generation order; the board is left unchanged.
std::vector<Move> legal_moves(const Board& board, std::int32_t player);

// Number of squares legal_moves would list, without building flip lists.
std::int32_t mobility(const Board& board, std::int32_t player);

void apply_move(Board& board, std::int32_t player, const Move& move);
// Takes the same player as the apply_move it reverses. Turned cells receive
// the opponent's code, whatever they held before the move.
void undo_move(Board& board, std::int32_t player, const Move& move);

}  // namespace tavrin
