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

inline Bitboard collect_flips(Bitboard own, Bitboard opp, int sq) {
    return flips_in_direction<0>(own, opp, sq) | flips_in_direction<1>(own, opp, sq) |
           flips_in_direction<2>(own, opp, sq) | flips_in_direction<3>(own, opp, sq) |
           flips_in_direction<4>(own, opp, sq) | flips_in_direction<5>(own, opp, sq) |
           flips_in_direction<6>(own, opp, sq) | flips_in_direction<7>(own, opp, sq);
}

namespace detail {
// Empty squares beyond a run of opp discs that starts next to an own disc,
// in direction D: the squares from which own captures looking back along D.
template <int D>
inline Bitboard captures_towards(Bitboard own, Bitboard opp) {
    Bitboard run = shift<D>(own) & opp;
    run |= shift<D>(run) & opp;
    run |= shift<D>(run) & opp;
    run |= shift<D>(run) & opp;
    run |= shift<D>(run) & opp;
    run |= shift<D>(run) & opp;
    return shift<D>(run);
}
}  // namespace detail

// The squares of the mover's legal moves; ascending bits are the row-major
// generation order.
inline Bitboard legal_moves(Bitboard own, Bitboard opp) {
    const Bitboard reach = detail::captures_towards<0>(own, opp) | detail::captures_towards<1>(own, opp) |
                           detail::captures_towards<2>(own, opp) | detail::captures_towards<3>(own, opp) |
                           detail::captures_towards<4>(own, opp) | detail::captures_towards<5>(own, opp) |
                           detail::captures_towards<6>(own, opp) | detail::captures_towards<7>(own, opp);
    return reach & ~(own | opp);
}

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
