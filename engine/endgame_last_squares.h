// The last four empty squares, where most of a solve's nodes lie: no table,
// no stop poll (a call is a few hundred nodes at most), no move generation.
// Each empty square is tried in turn, in an order fixed at entry; the
// squares travel as a small array.
#pragma once

#include <array>
#include <bit>

#include "endgame_search.h"
#include "flips.h"
#include "last_flips.h"

namespace tavrin::endgame {

template <int N>
using Squares = std::array<int, N>;

template <int N>
inline Squares<N - 1> without(const Squares<N>& sq, int i) {
    Squares<N - 1> out{};
    for (int k = 0, j = 0; k < N; ++k)
        if (k != i) out[j++] = sq[k];
    return out;
}

// Squares in quarters holding an odd number of them first, order kept
// otherwise.
template <int N>
inline Squares<N> parity_first(const Squares<N>& sq) {
    unsigned parity = 0;
    for (int x : sq) parity ^= 1u << quadrant_of(x);
    Squares<N> out{};
    int j = 0;
    for (int x : sq)
        if (parity >> quadrant_of(x) & 1) out[j++] = x;
    for (int x : sq)
        if (!(parity >> quadrant_of(x) & 1)) out[j++] = x;
    return out;
}

// The one empty square sq: whoever can move there does, own first.
inline int last_square_score(Search& s, Bitboard own, Bitboard opp, int sq) {
    ++s.nodes;
    const int own_n = std::popcount(own);
    if (const int n = last_flip_count(own, sq)) return 2 * (own_n + n + 1) - 64;
    if (const int n = last_flip_count(opp, sq)) return 2 * (own_n - n) - 64;
    // 63 discs: the margin is odd, never a draw, and the square goes to the
    // side ahead.
    return 2 * own_n - 63 > 0 ? 2 * own_n - 62 : 2 * own_n - 64;
}

template <int N>
int last_squares(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, const Squares<N>& sq);

// own's moves on the squares; NO_SCORE when own has none.
template <int N>
inline int last_moves(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, const Squares<N>& sq) {
    int best = NO_SCORE;
    for (int i = 0; i < N; ++i) {
        const int x = sq[i];
        if (!(NEIGHBOURS[x] & opp)) continue;
        const Bitboard f = collect_flips(own, opp, x);
        if (!f) continue;
        const Bitboard child_own = opp & ~f;
        const Bitboard child_opp = own | f | square_bit(x);
        int v;
        if constexpr (N == 2)
            v = -last_square_score(s, child_own, child_opp, sq[1 - i]);
        else
            v = -last_squares<N - 1>(s, child_own, child_opp, -beta, -std::max(alpha, best), without<N>(sq, i));
        if (v > best) {
            best = v;
            if (v >= beta) return v;
        }
    }
    return best;
}

template <int N>
inline int last_squares(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, const Squares<N>& given) {
    ++s.nodes;
    Squares<N> sq = given;
    if constexpr (N >= 3) sq = parity_first<N>(given);
    int v = last_moves<N>(s, own, opp, alpha, beta, sq);
    if (v != NO_SCORE) return v;
    v = last_moves<N>(s, opp, own, -beta, -alpha, sq);
    if (v != NO_SCORE) return -v;
    return final_score(own, opp);
}

}  // namespace tavrin::endgame
