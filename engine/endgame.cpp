#include "endgame.h"

#include <algorithm>
#include <bit>

#include "endgame_search.h"
#include "flips.h"
#include "move_generation.h"

namespace tavrin {

namespace {

using endgame::SCORE_MAX;

enum class Versus : std::uint8_t { WORSE, SAME, BETTER };

struct RootMove {
    int sq;
    Bitboard child_own;  // the child position, the opponent to move
    Bitboard child_opp;
    int key;
};

// A root, or a position along the principal variation, and the questions
// asked about its moves. Values are in the mode's units: margins in exact
// mode, their signs in win/draw/loss mode.
struct Root {
    endgame::Search& s;
    bool wld;

    int value_of(int margin) const { return wld ? (margin > 0) - (margin < 0) : margin; }

    // The move's fail-soft margin within (alpha, beta), from the root's side.
    int margin(const RootMove& m, int alpha, int beta) {
        return -endgame::search(s, m.child_own, m.child_opp, -beta, -alpha);
    }

    // The move's exact value, searched first around guess when there is one.
    int value(const RootMove& m, const int* guess) {
        s.top_all = true;
        if (wld) return value_of(margin(m, -1, 1));
        if (guess == nullptr) return margin(m, -SCORE_MAX - 1, SCORE_MAX + 1);
        const int g = *guess;
        const int r = margin(m, g - 1, g + 1);
        if (s.aborted || (r > g - 1 && r < g + 1)) return r;
        return r <= g - 1 ? margin(m, -SCORE_MAX - 1, r + 1) : margin(m, r - 1, SCORE_MAX + 1);
    }

    // The move's value against v, and in *better the move's exact value when
    // it is better. Margins are even, so the window (v - 1, v + 1) holds the
    // one margin v; in win/draw/loss mode the sign of a bound settles the
    // rest (every margin below -1 is a loss, every one above 1 a win).
    Versus versus(const RootMove& m, int v, int* better) {
        s.top_all = false;
        if (wld) {
            if (v == -1) {
                const int r = margin(m, -2, 0);
                if (r <= -2 || s.aborted) return Versus::SAME;
                *better = r >= 1 ? 1 : value_of(margin(m, -1, 1));
                return Versus::BETTER;
            }
            const int r = margin(m, v - 1, v + 1);
            if (r <= v - 1 || s.aborted) return Versus::WORSE;
            if (r < v + 1 || v == 1) return Versus::SAME;
            *better = 1;
            return Versus::BETTER;
        }
        const int r = margin(m, v - 1, v + 1);
        if (r <= v - 1 || s.aborted) return Versus::WORSE;
        if (r < v + 1) return Versus::SAME;
        *better = margin(m, r - 1, SCORE_MAX + 1);
        return Versus::BETTER;
    }
};

// The moves of own, the table's best move first, then as the search orders them.
int root_moves(const EndgameTable& table, Bitboard own, Bitboard opp, RootMove* out) {
    EndgameBounds known{-SCORE_MAX, SCORE_MAX, ENDGAME_NO_MOVE};
    table.probe(own, opp, known);
    int n = 0;
    for (Bitboard moves = legal_moves(own, opp); moves; moves &= moves - 1) {
        const int x = std::countr_zero(moves);
        const Bitboard f = collect_flips(own, opp, x);
        RootMove m{x, opp & ~f, own | f | square_bit(x), 0};
        m.key = x == known.move ? -(1 << 30) : endgame::ordering_key(m.child_own, m.child_opp, x);
        out[n++] = m;
    }
    std::stable_sort(out, out + n, [](const RootMove& a, const RootMove& b) { return a.key < b.key; });
    return n;
}

// The exact value of a root in exact mode (MTD): passes of null-window tests
// of its moves against a threshold g. A pass asks the moves, the likeliest
// first, whether one is above g, and ends at the first that is; a pass where
// none is and some move equals g ends the search, every move then known to
// be below g or equal to it. g starts at guess and gallops (steps of 2, 4,
// 8, ...) while the value lies to one side, then halves the interval left.
// The fail-soft bounds of every test are kept per move, so no move is asked
// a question its bounds answer. Fills best with the moves worth g, in the
// order of m.
int mtd_root(Root& root, const RootMove* m, int n, int guess, std::vector<int>& best) {
    int lo[64], hi[64], order[64];
    for (int i = 0; i < n; ++i) lo[i] = -SCORE_MAX, hi[i] = SCORE_MAX, order[i] = i;
    auto even = [](int v) { return v - (v & 1); };
    int g = even(std::clamp(guess, -SCORE_MAX, SCORE_MAX));
    int rises = 0, falls = 0;
    bool fell = false, rose = false;
    for (;;) {
        // The highest lower bounds first: the move likeliest above g.
        std::stable_sort(order, order + n, [&](int a, int b) { return lo[a] > lo[b]; });
        bool above = false;
        bool tested = false;
        for (int k = 0; k < n && !above; ++k) {
            const int i = order[k];
            if (lo[i] > g) above = true;
            if (above || hi[i] < g || (lo[i] == g && hi[i] == g)) continue;
            // The pass's first test is of the move likeliest above g.
            root.s.top_all = !tested;
            tested = true;
            const int v = root.margin(m[i], g - 1, g + 1);
            if (root.s.aborted) return 0;
            if (v <= g - 1)
                hi[i] = v;
            else if (v >= g + 1)
                lo[i] = v, above = true;
            else
                lo[i] = hi[i] = g;
        }
        int low = -SCORE_MAX, high = -SCORE_MAX;  // the bounds of the root's value
        for (int i = 0; i < n; ++i) low = std::max(low, lo[i]), high = std::max(high, hi[i]);
        if (above) {
            rose = true;
            falls = 0;
            g = fell ? (low + high) / 2 : low + 2 * ((1 << rises++) - 1);
        } else if (high < g) {
            fell = true;
            rises = 0;
            g = rose ? (low + high) / 2 : high - 2 * ((1 << falls++) - 1);
        } else {
            break;
        }
        g = std::clamp(even(g), low, high);
        // A gallop that would stop one step short of the bound (while it has
        // only risen, or only fallen, the bound is still +-64) tests the bound
        // itself: a wipeout is proved or refuted by stable discs at once,
        // while the test one step short admits every long line that leaves
        // the other side a single disc.
        if (g == high - 2 && !fell) g = high;
        if (g == low + 2 && !rose) g = low;
    }
    for (int i = 0; i < n; ++i)
        if (lo[i] == g && hi[i] == g) best.push_back(m[i].sq);
    return g;
}

// A guess at a position's margin from the table.
bool table_margin(const EndgameTable& table, Bitboard own, Bitboard opp, int& guess) {
    EndgameBounds known;
    if (!table.probe(own, opp, known)) return false;
    if (known.lower > -SCORE_MAX)
        guess = known.lower;
    else if (known.upper < SCORE_MAX)
        guess = known.upper;
    else
        return false;
    return true;
}

// A guess at a child's margin from the table, its exact value when known.
bool table_guess(const EndgameTable& table, const RootMove& m, int& guess) {
    EndgameBounds known;
    if (!table.probe(m.child_own, m.child_opp, known)) return false;
    if (known.lower > -SCORE_MAX)
        guess = -known.lower;
    else if (known.upper < SCORE_MAX)
        guess = -known.upper;
    else
        return false;
    return true;
}

// Best play from own to move, whose value is v: at each position the first
// move proven to keep the value. False when stopped.
bool principal_variation(Root& root, const EndgameTable& table, Bitboard own, Bitboard opp, int v,
                         std::vector<int>& pv) {
    RootMove m[64];
    for (;;) {
        const int n = root_moves(table, own, opp, m);
        if (n == 0) {
            if (legal_moves(opp, own) == 0) return true;
            pv.push_back(ENDGAME_PASS);
            std::swap(own, opp);
            v = -v;
            continue;
        }
        int chosen = root.wld && v == -1 ? 0 : -1;
        for (int i = 0; i < n && chosen < 0; ++i) {
            int better;
            const Versus w = root.versus(m[i], v, &better);
            if (root.s.aborted) return false;
            if (w == Versus::SAME) chosen = i;
        }
        if (chosen < 0) return true;  // not reached: some move keeps the value
        pv.push_back(m[chosen].sq);
        own = m[chosen].child_own;
        opp = m[chosen].child_opp;
        v = -v;
    }
}

}  // namespace

EndgameResult solve_endgame(Bitboard own, Bitboard opp, EndgameMode mode, bool all_moves, EndgameTable& table,
                            StopRequest& stop) {
    table.next_generation();
    endgame::Search s{table, stop};
    return endgame::solve_root(s, own, opp, mode, all_moves);
}

EndgameResult endgame::solve_root(Search& s, Bitboard own, Bitboard opp, EndgameMode mode, bool all_moves) {
    EndgameTable& table = s.table;
    Root root{s, mode == EndgameMode::WIN_LOSS_DRAW};
    EndgameResult r;

    RootMove m[64];
    const int n = root_moves(table, own, opp, m);
    if (n == 0) {
        if (legal_moves(opp, own) == 0) {
            ++s.nodes;
            r.score = root.value_of(endgame::final_score(own, opp));
        } else {
            // A pass: the opponent's best play, from this side.
            RootMove pass{ENDGAME_PASS, opp, own, 0};
            r.score = root.value(pass, nullptr);
            r.pv.push_back(ENDGAME_PASS);
            if (s.aborted || !principal_variation(root, table, opp, own, -r.score, r.pv)) return {};
        }
        r.finished = true;
        r.nodes = s.nodes;
        return r;
    }

    int best = 0;
    if (!all_moves && !root.wld) {
        // Near the end most games are close: 0 when nothing better is known.
        int guess = 0;
        table_margin(table, own, opp, guess);
        best = mtd_root(root, m, n, guess, r.best);
        if (s.aborted) return {};
    }
    // Every move in turn, the first (seen == 0) searched for its value and
    // the rest against the best so far; false when stopped.
    int seen = 0;
    auto visit = [&](int i) {
        const bool first = seen++ == 0;
        int guess;
        const bool guessed = !root.wld && table_guess(table, m[i], guess);
        if (all_moves) {
            // Around the best so far: most moves are near it.
            const int v = root.value(m[i], guessed ? &guess : !first ? &best : nullptr);
            if (s.aborted) return false;
            r.moves.push_back({m[i].sq, v});
            if (first || v > best) {
                best = v;
                r.best.clear();
            }
            if (v == best) r.best.push_back(m[i].sq);
            return true;
        }
        if (first) {
            best = root.value(m[i], guessed ? &guess : nullptr);
            r.best.push_back(m[i].sq);
        } else {
            int better = 0;
            const Versus w = root.versus(m[i], best, &better);
            if (w == Versus::SAME) r.best.push_back(m[i].sq);
            if (w == Versus::BETTER) {
                best = better;
                r.best.assign(1, m[i].sq);
            }
        }
        return !s.aborted;
    };
    if (all_moves || root.wld)
        for (int i = 0; i < n; ++i)
            if (!visit(i)) return {};
    std::sort(r.moves.begin(), r.moves.end(),
              [](const EndgameMoveScore& a, const EndgameMoveScore& b) { return a.square < b.square; });
    r.score = best;
    // Kept for the next solve of this position (a hint, then the move).
    if (root.wld)
        table.store(own, opp,
                    best > 0   ? 2
                    : best < 0 ? -SCORE_MAX
                               : 0,
                    best < 0   ? -2
                    : best > 0 ? SCORE_MAX
                               : 0,
                    r.best[0], s.nodes);
    else
        table.store(own, opp, best, best, r.best[0], s.nodes);

    const RootMove* first = std::find_if(m, m + n, [&](const RootMove& x) { return x.sq == r.best[0]; });
    r.pv.push_back(first->sq);
    if (!principal_variation(root, table, first->child_own, first->child_opp, -best, r.pv)) return {};
    r.finished = true;
    r.nodes = s.nodes;
    return r;
}

}  // namespace tavrin
