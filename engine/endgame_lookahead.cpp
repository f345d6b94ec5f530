#include "endgame_lookahead.h"

#include <bit>

#include "endgame_search.h"
#include "evaluation.h"
#include "flips.h"
#include "move_generation.h"

namespace tavrin::endgame {

namespace {

// A mobility difference of one move is worth this many points of the square
// weights (a corner is 100, a square next to it -20 or -50).
constexpr int MOBILITY_WEIGHT = 8;
// Above every static value: a finished game outranks any unfinished one.
constexpr int FINISHED_WEIGHT = 1000;
constexpr int VALUE_BOUND = 1 << 20;

// The evaluation's square weights, with own in black's place.
int static_value(Bitboard own, Bitboard opp, Bitboard own_moves) {
    return positional_difference(Position{own, opp, 0}) +
           MOBILITY_WEIGHT * (std::popcount(own_moves) - mobility(opp, own));
}

int value(Bitboard own, Bitboard opp, int depth, int alpha, int beta, StopRequest& stop) {
    if (stop.check()) return 0;
    Bitboard moves = legal_moves(own, opp);
    if (depth == 0) return static_value(own, opp, moves);
    if (!moves) {
        if (!legal_moves(opp, own)) return FINISHED_WEIGHT * final_score(own, opp);
        return -value(opp, own, depth - 1, -beta, -alpha, stop);
    }
    int best = -VALUE_BOUND;
    for (; moves; moves &= moves - 1) {
        const int x = std::countr_zero(moves);
        const Bitboard f = collect_flips(own, opp, x);
        const int v = -value(opp & ~f, own | f | square_bit(x), depth - 1, -beta, -std::max(alpha, best), stop);
        if (v > best) {
            best = v;
            if (v >= beta) break;
        }
    }
    return best;
}

}  // namespace

int lookahead_value(Bitboard own, Bitboard opp, int depth, StopRequest& stop) {
    return value(own, opp, depth, -VALUE_BOUND, VALUE_BOUND, stop);
}

}  // namespace tavrin::endgame
