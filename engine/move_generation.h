// Move generation on bitboards: the squares of a side's legal moves, for all
// directions at once, and mobility as their count. own holds the mover's
// discs, opp every other non-empty cell (the other side's discs and the odd
// codes).
#pragma once

#include <bit>
#include <cstdint>

#include "bitboard.h"

namespace tavrin {

namespace detail {

// Runs of opp discs that start next to an own disc, followed along a
// direction of DIR bit positions (one direction shifting left, its opposite
// shifting right), then stepped once more onto the squares beyond them.
// opp must already exclude the edge columns for directions with a column
// step: a capturing run never contains them, and without them no run wraps
// from one row into the next. Doubling the step reaches runs of six in four
// rounds. T is Bitboard or a vector of two or four Bitboards.
//
// The AVX2-built routine in move_generation.cpp runs these on four lanes, so
// they are forced inline into it and compiled there for AVX2. Vectors go in
// and out by reference: passed or returned by value, a four-lane vector
// would cross from that routine into a function built without AVX, which
// clang rejects even when the callee is always inlined (g++ only warns).
template <int DIR, class T>
[[gnu::always_inline]] inline void beyond_runs(const T& own, const T& opp, T& out) {
    T left = opp & (own << DIR);
    T right = opp & (own >> DIR);
    left |= opp & (left << DIR);
    right |= opp & (right >> DIR);
    const T opp_left = opp & (opp << DIR);
    // opp & (opp >> DIR): the right shift clears the very bits the left
    // shift's round trip does, so one shift of opp_left gives it.
    const T opp_right = opp_left >> DIR;
    left |= opp_left & (left << (2 * DIR));
    right |= opp_right & (right >> (2 * DIR));
    left |= opp_left & (left << (2 * DIR));
    right |= opp_right & (right >> (2 * DIR));
    out = (left << DIR) | (right >> DIR);
}

constexpr Bitboard INNER_COLUMNS = ~(COL_0 | COL_7);

// The squares beyond a capturable run in any direction: every legal move
// square, and occupied squares besides.
template <class T>
[[gnu::always_inline]] inline void reach(const T& own, const T& opp, T& out) {
    const T inner = opp & INNER_COLUMNS;
    T rows, columns, anti_diagonals, diagonals;
    beyond_runs<1>(own, inner, rows);
    beyond_runs<8>(own, opp, columns);
    beyond_runs<7>(own, inner, anti_diagonals);
    beyond_runs<9>(own, inner, diagonals);
    out = rows | columns | anti_diagonals | diagonals;
}

}  // namespace detail

// The squares of the mover's legal moves; ascending bits are the row-major
// generation order. This and the other small routines here are forced inline,
// so that each is compiled for the kernels of the search node that calls it
// (engine/kernels.h).
[[gnu::always_inline]] inline Bitboard legal_moves(Bitboard own, Bitboard opp) {
    Bitboard reached;
    detail::reach(own, opp, reached);
    return reached & ~(own | opp);
}

inline std::int32_t mobility(Bitboard own, Bitboard opp) { return std::popcount(legal_moves(own, opp)); }

// Black's and white's move squares in one pass, one side per vector lane.
struct MovePair {
    Bitboard black;
    Bitboard white;
};

[[gnu::always_inline]] inline MovePair legal_moves_both(const Position& pos) {
    const detail::BitboardPair own = {pos.black, pos.white};
    const detail::BitboardPair opp = {pos.white | pos.odd, pos.black | pos.odd};
    detail::BitboardPair moves;
    detail::reach(own, opp, moves);
    const Bitboard empty = ~(pos.black | pos.white | pos.odd);
    return {moves[0] & empty, moves[1] & empty};
}

// legal_moves_both of each of n positions, two positions per pass of
// four-lane vectors, one side of one position per lane: only for code built
// for AVX2, into which it is forced inline.
[[gnu::always_inline]] inline void legal_moves_both_each_quad(const Position* pos, int n, MovePair* out) {
    using Quad = Bitboard __attribute__((vector_size(32)));
    int i = 0;
    for (; i + 1 < n; i += 2) {
        const Position& a = pos[i];
        const Position& b = pos[i + 1];
        const Quad own = {a.black, a.white, b.black, b.white};
        const Quad opp = {a.white | a.odd, a.black | a.odd, b.white | b.odd, b.black | b.odd};
        Quad moves;
        detail::reach(own, opp, moves);
        const Bitboard empty_a = ~(a.black | a.white | a.odd);
        const Bitboard empty_b = ~(b.black | b.white | b.odd);
        out[i] = {moves[0] & empty_a, moves[1] & empty_a};
        out[i + 1] = {moves[2] & empty_b, moves[3] & empty_b};
    }
    if (i < n) out[i] = legal_moves_both(pos[i]);
}

// legal_moves_both of each of n positions. With the x86-64-v3 kernels
// (engine/kernels.h) it runs legal_moves_both_each_quad; the squares are the
// same either way.
void legal_moves_both_each(const Position* pos, int n, MovePair* out);
// The form for processors without AVX2, named so tests can run it anywhere.
void legal_moves_both_each_portable(const Position* pos, int n, MovePair* out);

struct MobilityPair {
    std::int32_t black;
    std::int32_t white;
};

inline MobilityPair mobility_of(MovePair moves) { return {std::popcount(moves.black), std::popcount(moves.white)}; }
[[gnu::always_inline]] inline MobilityPair mobility_both(const Position& pos) {
    return mobility_of(legal_moves_both(pos));
}

}  // namespace tavrin
