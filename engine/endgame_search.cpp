#include "endgame_search.h"

#include <algorithm>

#include "endgame_last_squares.h"
#include "endgame_lookahead.h"
#include "flips.h"
#include "move_generation.h"
#include "stability.h"

namespace tavrin::endgame {

namespace {

// Up to this many empty squares a node searches without the table, its
// squares in a small array; beyond, with the table and move generation.
constexpr int SHALLOW_MAX = 6;
// From this many empty squares on, a node looks its children up in the table
// before searching any (enhanced transposition cutoff): one may already be
// known to refute the window. Below, the probes cost more than they save.
constexpr int CHILD_PROBE_MIN = 12;
// In a parallel solve, a move is deferred while another thread searches it
// only from this many empty squares in the child: below, a subtree is done
// sooner than the look at the busy set pays.
constexpr int DEFER_MIN = 11;

// Shifts of a move's ordering key that outrank the key itself, the look-ahead
// value included (a finished game there is worth up to 64000).
constexpr int KEY_FIRST = 1 << 20;
constexpr int KEY_LAST = 1 << 24;

int search_few(Search& s, Bitboard own, Bitboard opp, int alpha, int beta);

// The empty squares of a position with at most SHALLOW_MAX of them, in the
// order of SQUARE_RANK (ties by square).
int empty_squares(Bitboard empty, int* sq) {
    int n = 0;
    for (; empty; empty &= empty - 1) {
        const int x = std::countr_zero(empty);
        int j = n++;
        while (j > 0 && SQUARE_RANK[sq[j - 1]] > SQUARE_RANK[x]) {
            sq[j] = sq[j - 1];
            --j;
        }
        sq[j] = x;
    }
    return n;
}

int shallow(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, const int* sq, int n);

// own's moves among the n squares, those in odd quarters first; NO_SCORE
// when own has none.
int shallow_moves(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, const int* sq, int n) {
    unsigned parity = 0;
    for (int i = 0; i < n; ++i) parity ^= 1u << quadrant_of(sq[i]);
    int best = NO_SCORE;
    for (unsigned want = 1;; want = 0) {
        for (int i = 0; i < n; ++i) {
            const int x = sq[i];
            if ((parity >> quadrant_of(x) & 1) != want || !(NEIGHBOURS[x] & opp)) continue;
            const Bitboard f = collect_flips(own, opp, x);
            if (!f) continue;
            const Bitboard child_own = opp & ~f;
            const Bitboard child_opp = own | f | square_bit(x);
            const int bound = -std::max(alpha, best);
            int v;
            if (n == 5) {
                Squares<4> rest{};
                for (int k = 0, j = 0; k < 5; ++k)
                    if (k != i) rest[j++] = sq[k];
                v = -last_squares<4>(s, child_own, child_opp, -beta, bound, rest);
            } else {
                int rest[SHALLOW_MAX];
                for (int k = 0, j = 0; k < n; ++k)
                    if (k != i) rest[j++] = sq[k];
                v = -shallow(s, child_own, child_opp, -beta, bound, rest, n - 1);
                if (s.aborted) return 0;
            }
            if (v > best) {
                best = v;
                if (v >= beta) return v;
            }
        }
        if (want == 0) return best;
    }
}

int shallow(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, const int* sq, int n) {
    ++s.nodes;
    if (s.stop.check()) {
        s.aborted = true;
        return 0;
    }
    int v = shallow_moves(s, own, opp, alpha, beta, sq, n);
    if (s.aborted) return 0;
    if (v != NO_SCORE) return v;
    v = shallow_moves(s, opp, own, -beta, -alpha, sq, n);
    if (s.aborted) return 0;
    if (v != NO_SCORE) return -v;
    return final_score(own, opp);
}

// Any position with at most SHALLOW_MAX empty squares.
int search_few(Search& s, Bitboard own, Bitboard opp, int alpha, int beta) {
    int sq[SHALLOW_MAX];
    const int n = empty_squares(~(own | opp), sq);
    switch (n) {
        case 0: ++s.nodes; return final_score(own, opp);
        case 1: return last_square_score(s, own, opp, sq[0]);
        case 2: return last_squares<2>(s, own, opp, alpha, beta, {sq[0], sq[1]});
        case 3: return last_squares<3>(s, own, opp, alpha, beta, {sq[0], sq[1], sq[2]});
        case 4: return last_squares<4>(s, own, opp, alpha, beta, {sq[0], sq[1], sq[2], sq[3]});
        default: return shallow(s, own, opp, alpha, beta, sq, n);
    }
}

struct Candidate {
    Bitboard flips;
    int sq;
    int key;  // lower is searched first
};

int deep(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, int empties);

int child_search(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, int empties) {
    return empties > SHALLOW_MAX ? deep(s, own, opp, alpha, beta, empties) : search_few(s, own, opp, alpha, beta);
}

int deep(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, int empties) {
    ++s.nodes;
    if (s.stop.check()) {
        s.aborted = true;
        return 0;
    }
    const std::uint64_t nodes_before = s.nodes;

    // The opponent keeps its stable discs to the end. Only a high alpha can
    // be refuted that way, and most nodes have a low one; and never while
    // the opponent has too few discs for it.
    if (alpha >= 0 && SCORE_MAX - 2 * std::popcount(opp) <= alpha) {
        const int upper = SCORE_MAX - 2 * std::popcount(stable_discs(opp, own));
        if (upper <= alpha) return upper;
    }

    EndgameBounds known{-SCORE_MAX, SCORE_MAX, ENDGAME_NO_MOVE};
    if (s.table.probe(own, opp, known)) {
        if (known.lower >= beta) return known.lower;
        if (known.upper <= alpha) return known.upper;
        if (known.lower == known.upper) return known.lower;
        // A node of a wider window needs only what the table does not know.
        alpha = std::max(alpha, known.lower);
        beta = std::min(beta, known.upper);
    }

    Bitboard moves = legal_moves(own, opp);
    if (!moves) {
        if (!legal_moves(opp, own)) return final_score(own, opp);
        const int v = -deep(s, opp, own, -beta, -alpha, empties);
        return s.aborted ? 0 : v;
    }

    const int alpha_in = alpha;
    int best = NO_SCORE;
    int best_move = ENDGAME_NO_MOVE;
    // Principal variation search: the first move with the whole window, the
    // rest with a null window that only a better move fails high on. True
    // on a cutoff, and when stopped.
    auto search_move = [&](int sq, Bitboard flips, bool first) {
        const Bitboard child_own = opp & ~flips;
        const Bitboard child_opp = own | flips | square_bit(sq);
        int v;
        if (first) {
            v = -child_search(s, child_own, child_opp, -beta, -alpha, empties - 1);
        } else {
            v = -child_search(s, child_own, child_opp, -alpha - 1, -alpha, empties - 1);
            if (v > alpha && v < beta && !s.aborted)
                v = -child_search(s, child_own, child_opp, -beta, -alpha, empties - 1);
        }
        if (v > best) {
            best = v;
            best_move = sq;
            if (v > alpha) alpha = v;
        }
        return s.aborted || v >= beta;
    };

    bool cut = false;
    bool first = true;
    // The table's move before any ordering work: it cuts more often than not.
    if (known.move != ENDGAME_NO_MOVE && (moves & square_bit(known.move))) {
        cut = search_move(known.move, collect_flips(own, opp, known.move), true);
        moves &= ~square_bit(known.move);
        first = false;
    }

    if (!cut && moves) {
        Candidate c[64];  // one per empty square at most
        int n = 0;
        // The children's flips first, their buckets prefetched as they come:
        // the probes below then find the lines arriving instead of waiting
        // for each in turn.
        for (; moves; moves &= moves - 1) {
            const int x = std::countr_zero(moves);
            const Bitboard f = collect_flips(own, opp, x);
            if (empties - 1 > SHALLOW_MAX) s.table.prefetch(opp & ~f, own | f | square_bit(x));
            c[n++] = {f, x, 0};
        }
        for (int i = 0; i < n; ++i) {
            const int x = c[i].sq;
            const Bitboard child_own = opp & ~c[i].flips;
            const Bitboard child_opp = own | c[i].flips | square_bit(x);
            int key = ordering_key(child_own, child_opp, x);
            // A side that only needs to keep one disc (beta at -62 or below)
            // proves it at once with a disc that can never turn: the child
            // then fails on its stable discs without a search.
            if (beta <= -SCORE_MAX + 2 && stable_discs(child_opp, child_own)) key -= KEY_FIRST;
            if (empties >= CHILD_PROBE_MIN) {
                EndgameBounds child;
                if (s.table.probe(child_own, child_opp, child)) {
                    if (-child.upper >= beta) {
                        s.table.store(own, opp, -child.upper, SCORE_MAX, x, 1);
                        return -child.upper;
                    }
                    // Known not to reach alpha: last.
                    if (-child.lower <= alpha) key += KEY_LAST;
                }
            }
            c[i].key = key;
        }
        // Far from the end, the look-ahead's guess at the best move comes
        // first; only for moves still in question, and once no child cut.
        // Not in a window at a wipeout: it asks only whether a side keeps a
        // disc, which the reply count and the stable discs answer better.
        if (empties >= LOOKAHEAD_MIN && alpha < SCORE_MAX - 2 && beta > -SCORE_MAX + 2) {
            const int depth = lookahead_depth(empties);
            for (int i = 0; i < n; ++i) {
                if (c[i].key >= KEY_LAST / 2) continue;
                // The child's value is the opponent's: the lower, the sooner searched.
                const Bitboard child_own = opp & ~c[i].flips;
                const Bitboard child_opp = own | c[i].flips | square_bit(c[i].sq);
                c[i].key += lookahead_value(child_own, child_opp, depth, s.stop);
            }
            if (s.stop.stopped()) {
                s.aborted = true;
                return 0;
            }
        }
        BusySet* const busy = empties - 1 >= DEFER_MIN ? s.busy : nullptr;
        Candidate deferred[64];
        std::uint64_t deferred_key[64];
        int n_deferred = 0;
        for (int i = 0; i < n && !cut; ++i) {
            // Selection: a cutoff usually comes early, before a full sort pays.
            int pick = i;
            for (int j = i + 1; j < n; ++j)
                if (c[j].key < c[pick].key) pick = j;
            std::swap(c[i], c[pick]);
            if (busy != nullptr && !first) {
                const std::uint64_t k = BusySet::key(opp & ~c[i].flips, own | c[i].flips | square_bit(c[i].sq));
                if (busy->busy(k)) {
                    deferred_key[n_deferred] = k;
                    deferred[n_deferred++] = c[i];
                    continue;
                }
                busy->enter(k);
                cut = search_move(c[i].sq, c[i].flips, false);
                busy->leave(k);
            } else {
                cut = search_move(c[i].sq, c[i].flips, first);
            }
            first = false;
        }
        // The deferred moves, those whose other thread has finished first:
        // their results are in the table by now. Only when every one left is
        // still in hand does this thread join another on one.
        for (int left = n_deferred; left > 0 && !cut; --left) {
            int pick = 0;
            while (pick < left && busy->busy(deferred_key[pick])) ++pick;
            if (pick == left) pick = 0;
            const Candidate m = deferred[pick];
            for (int j = pick; j + 1 < left; ++j) {
                deferred[j] = deferred[j + 1];
                deferred_key[j] = deferred_key[j + 1];
            }
            cut = search_move(m.sq, m.flips, false);
        }
    }
    if (s.aborted) return 0;

    const std::uint64_t nodes = s.nodes - nodes_before;
    if (best >= beta)
        s.table.store(own, opp, best, SCORE_MAX, best_move, nodes);
    else if (best > alpha_in)
        s.table.store(own, opp, best, best, best_move, nodes);
    else
        s.table.store(own, opp, -SCORE_MAX, best, ENDGAME_NO_MOVE, nodes);
    return best;
}

}  // namespace

int search(Search& s, Bitboard own, Bitboard opp, int alpha, int beta) {
    // Margins lie in [-64, 64]. A window reaching past them would never cut
    // on its bound: a wipeout found would not end the search for a better
    // one. Within them, so are all the windows below.
    alpha = std::max(alpha, -SCORE_MAX);
    beta = std::min(beta, SCORE_MAX);
    if (alpha >= beta) return beta == SCORE_MAX ? SCORE_MAX : -SCORE_MAX;
    const int empties = 64 - std::popcount(own | opp);
    return child_search(s, own, opp, alpha, beta, empties);
}

}  // namespace tavrin::endgame
