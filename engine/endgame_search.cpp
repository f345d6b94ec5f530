#include "endgame_search.h"

#include <algorithm>
#include <thread>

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
// In a young-brothers-wait solve, a node offers its moves to other threads
// only from this many empty squares: below, a subtree is done before a
// helper would have joined. And a thread opens at most SPLITS_MAX split
// points at once, the pool's share of each of 16 threads.
constexpr int SPLIT_MIN = 14;
// At an expected cut node (Search::cut_base) of this many empty squares or
// more, a split waits for a second move to fail: a third or more of such
// nodes whose first move failed cut on a later one, and far from the end the
// helpers' searches of the moves after it are large and all lost.
constexpr int CUT_WAIT_MIN = 18;
constexpr int SPLITS_MAX = SplitCrew::POOL / 16;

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

int deep(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, int empties);

int child_search(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, int empties) {
    return empties > SHALLOW_MAX ? deep(s, own, opp, alpha, beta, empties) : search_few(s, own, opp, alpha, beta);
}

// A short wait in a spin: the core's pause, and after a while the thread's
// turn given up, so that waiting threads leave a loaded machine's cores to
// the working ones.
void pause(int spins) {
    if (spins < 64)
        __builtin_ia32_pause();
    else
        std::this_thread::yield();
}

// Whether `within` is sp or a split point above it.
bool below(const SplitPoint& sp, const SplitPoint* within) {
    for (const SplitPoint* p = &sp; p != nullptr; p = p->parent)
        if (p == within) return true;
    return false;
}

// Takes and searches sp's moves one after the other until none is left or
// a cut ends the node, raising sp's alpha and best with each. With `within`,
// only while sp is within it (a split point's owner helps only those below
// its own, whose results it waits for anyway). Whatever ended the thread's
// search at a move (a cut at sp or above it) is forgotten on return, but a
// stop: the caller sees its cause. Returns this thread's nodes at sp's
// moves, or -1 when it took none.
std::int64_t work_at(Search& s, SplitPoint& sp, const SplitPoint* within) {
    SplitPoint* const outer = s.joined;
    const int outer_base = s.cut_base;
    std::int64_t searched = -1;
    for (;;) {
        Candidate m;
        int a;
        {
            const std::lock_guard<std::mutex> lock(sp.lock);
            if (sp.next == sp.n || sp.incomplete || cut_from(&sp) || (within != nullptr && !below(sp, within))) break;
            m = sp.moves[sp.next++];
            if (sp.next == sp.n) sp.joinable.store(0, std::memory_order_relaxed);
            a = sp.alpha;
            sp.workers.fetch_add(1, std::memory_order_relaxed);
        }
        if (searched < 0) searched = 0;
        s.joined = &sp;
        s.cut_base = sp.cut_base;
        const std::uint64_t before = s.nodes;
        const Bitboard child_own = sp.opp & ~m.flips;
        const Bitboard child_opp = sp.own | m.flips | square_bit(m.sq);
        int v = -child_search(s, child_own, child_opp, -a - 1, -a, sp.empties - 1);
        if (!s.aborted && v > a && v < sp.beta) {
            // Above the alpha it was searched under: its value, in the
            // window of the alpha now (never below that one).
            int now;
            {
                const std::lock_guard<std::mutex> lock(sp.lock);
                now = sp.alpha;
            }
            if (now < sp.beta) v = -child_search(s, child_own, child_opp, -sp.beta, -now, sp.empties - 1);
        }
        s.joined = outer;
        s.cut_base = outer_base;
        {
            const std::lock_guard<std::mutex> lock(sp.lock);
            sp.nodes += s.nodes - before;
            searched += static_cast<std::int64_t>(s.nodes - before);
            if (!s.aborted) {
                if (v > sp.best) {
                    sp.best = v;
                    sp.best_move = m.sq;
                    if (v > sp.alpha) sp.alpha = v;
                }
                if (v >= sp.beta) {
                    sp.cut.store(true, std::memory_order_relaxed);
                    sp.joinable.store(0, std::memory_order_relaxed);
                }
            }
            // Not a cut at sp or above: a stop, this thread's or one seen below
            // by another thread that this one helped.
            else if (!cut_from(&sp))
                sp.incomplete = true;
            sp.workers.fetch_sub(1, std::memory_order_release);
        }
        if (s.aborted) {
            if (s.stop.stopped()) break;
            s.aborted = false;  // the check above ends the loop
        }
    }
    return searched;
}

// An idle thread joins the joinable split point with the most empty
// squares (the largest subtrees left); false when there is none.
bool join_any(Search& s) {
    SplitPoint* pick = nullptr;
    int most = 0;
    for (SplitPoint& sp : s.crew->pool) {
        const int e = sp.joinable.load(std::memory_order_relaxed);
        if (e > most) most = e, pick = &sp;
    }
    if (pick == nullptr) return false;
    s.crew->idle.fetch_sub(1, std::memory_order_relaxed);
    work_at(s, *pick, nullptr);
    s.crew->idle.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A waiting owner joins a split point below its own; false when there is
// none to join.
bool join_below(Search& s, const SplitPoint& own) {
    for (SplitPoint& sp : s.crew->pool)
        if (&sp != &own && sp.joinable.load(std::memory_order_relaxed) > 0 && work_at(s, sp, &own) >= 0) return true;
    return false;
}

int deep(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, int empties);

// Offers the node's moves c[0..n), its first searched (best and alpha
// raised by it, no cut), to the crew's idle threads, and searches them with
// those that join; then, while some still search, helps them at the split
// points below. Leaves the node's alpha, best and best_move as the last
// thread left them and the others' nodes in `helped`. True on a cut, and
// when the search must unwind (a stop, or a cut above this node).
bool split(Search& s, SplitPoint& sp, Bitboard own, Bitboard opp, int& alpha, int beta, int& best, int& best_move,
           Candidate* c, int n, int empties, std::uint64_t& helped) {
    // In the node's order: moves are taken one after the other from here.
    std::sort(c, c + n, [](const Candidate& x, const Candidate& y) { return x.key < y.key; });
    {
        const std::lock_guard<std::mutex> lock(sp.lock);
        sp.own = own;
        sp.opp = opp;
        sp.beta = beta;
        sp.empties = empties;
        sp.cut_base = s.cut_base;
        sp.parent = s.joined;
        sp.alpha = alpha;
        sp.best = best;
        sp.best_move = best_move;
        sp.next = 0;
        sp.n = n;
        sp.nodes = 0;
        sp.incomplete = false;
        std::copy(c, c + n, sp.moves);
        sp.cut.store(false, std::memory_order_relaxed);
        sp.joinable.store(empties, std::memory_order_relaxed);
    }
    ++s.splits;
    const std::int64_t searched = std::max<std::int64_t>(work_at(s, sp, nullptr), 0);
    {
        // Closed, whatever ended this thread's turn (a stop may leave moves).
        const std::lock_guard<std::mutex> lock(sp.lock);
        sp.next = sp.n;
        sp.joinable.store(0, std::memory_order_relaxed);
    }
    // Helpful master: the moves all taken, the others' results are waited
    // for by working below them.
    for (int spins = 0; sp.workers.load(std::memory_order_acquire) > 0;) {
        if (s.stop.stopped() || !join_below(s, sp))
            pause(spins++);
        else
            spins = 0;
    }
    --s.splits;
    bool cut;
    bool incomplete;
    {
        const std::lock_guard<std::mutex> lock(sp.lock);
        incomplete = sp.incomplete;
        alpha = sp.alpha;
        best = sp.best;
        best_move = sp.best_move;
        // This thread's own nodes at the moves are in s.nodes already.
        helped = sp.nodes - static_cast<std::uint64_t>(searched);
        cut = sp.cut.load(std::memory_order_relaxed);
    }
    s.crew->release(sp);
    if (s.stop.stopped() || cut_from(s.joined) || (incomplete && !cut)) {
        s.aborted = true;
        return true;
    }
    return cut;
}

int deep(Search& s, Bitboard own, Bitboard opp, int alpha, int beta, int empties) {
    ++s.nodes;
    ++s.by_empties[empties];
    if (s.stop.check() || (s.joined != nullptr && cut_from(s.joined))) {
        s.aborted = true;
        return 0;
    }
    const std::uint64_t nodes_before = s.nodes;
    std::uint64_t helped = 0;  // other threads' nodes at this node's split point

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
    int tried = 0;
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
        ++tried;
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
        for (int i = 0; i < n && !cut; ++i) {
            // Once a move is searched and did not cut (two at an expected
            // cut node far from the end), the rest may be searched by other
            // threads too.
            if (!first && s.crew != nullptr && empties >= SPLIT_MIN && s.splits < SPLITS_MAX &&
                (tried >= 2 || empties < CUT_WAIT_MIN || ((s.cut_base - empties) & 1) != 0) &&
                s.crew->idle.load(std::memory_order_relaxed) > 0) {
                if (SplitPoint* sp = s.crew->acquire()) {
                    cut = split(s, *sp, own, opp, alpha, beta, best, best_move, c + i, n - i, empties, helped);
                    break;
                }
            }
            // Selection: a cutoff usually comes early, before a full sort pays.
            int pick = i;
            for (int j = i + 1; j < n; ++j)
                if (c[j].key < c[pick].key) pick = j;
            std::swap(c[i], c[pick]);
            cut = search_move(c[i].sq, c[i].flips, first);
            first = false;
        }
    }
    if (s.aborted) return 0;

    const std::uint64_t nodes = s.nodes - nodes_before + helped;
    if (best >= beta)
        s.table.store(own, opp, best, SCORE_MAX, best_move, nodes);
    else if (best > alpha_in)
        s.table.store(own, opp, best, best, best_move, nodes);
    else
        s.table.store(own, opp, -SCORE_MAX, best, ENDGAME_NO_MOVE, nodes);
    return best;
}

}  // namespace

void help(Search& s) {
    s.crew->idle.fetch_add(1, std::memory_order_relaxed);
    for (int spins = 0; !s.crew->done.load(std::memory_order_acquire) && !s.stop.poll();) {
        if (!join_any(s)) {
            pause(spins++);
            continue;
        }
        spins = 0;
        s.aborted = false;
    }
    s.crew->idle.fetch_sub(1, std::memory_order_relaxed);
}

int search(Search& s, Bitboard own, Bitboard opp, int alpha, int beta) {
    // Margins lie in [-64, 64]. A window reaching past them would never cut
    // on its bound: a wipeout found would not end the search for a better
    // one. Within them, so are all the windows below.
    alpha = std::max(alpha, -SCORE_MAX);
    beta = std::min(beta, SCORE_MAX);
    if (alpha >= beta) return beta == SCORE_MAX ? SCORE_MAX : -SCORE_MAX;
    const int empties = 64 - std::popcount(own | opp);
    s.cut_base = empties + (s.top_all ? 1 : 0);
    return child_search(s, own, opp, alpha, beta, empties);
}

}  // namespace tavrin::endgame
