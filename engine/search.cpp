#include "search.h"

#include <utility>

#include "evaluation.h"
#include "flips.h"
#include "kernels.h"
#include "move_generation.h"
#include "position_key.h"
#include "search_node.h"

namespace tavrin {

namespace detail {

namespace {

// The discs a move turns, by the kernels' own routine: both give the same
// mask.
template <bool V3>
[[gnu::always_inline]] inline Bitboard flips_of(Bitboard own, Bitboard opp, int sq) {
    if constexpr (V3)
        return collect_flips_lines(own, opp, sq);
    else
        return collect_flips(own, opp, sq);
}

// The integer parts of a position that evaluate_parts reads besides the
// mobilities: the disc counts and the positional difference.
struct Counts {
    std::int32_t black;
    std::int32_t white;
    std::int32_t positional;
};

[[gnu::always_inline]] inline Counts counts_of(const Position& pos) {
    return {std::popcount(pos.black), std::popcount(pos.white), positional_difference(pos)};
}

// A child position on a board without odd codes, with its counts: every flip
// is then an opponent disc, so the child's counts follow from the node's by
// the move alone, and the board itself need not be written.
template <bool Black>
[[gnu::always_inline]] inline Counts child_counts(const Position& pos, const Counts& counts, int sq, Bitboard flips,
                                                  Position& child) {
    const std::int32_t turned = std::popcount(flips);
    // Branch-free: how many discs a move turns is anybody's guess.
    const std::int32_t gain = detail::SQUARE_WEIGHT[sq] + 2 * detail::cornerless_weight(flips);
    const Bitboard mine = (Black ? pos.black : pos.white) | flips | square_bit(sq);
    const Bitboard theirs = (Black ? pos.white : pos.black) & ~flips;
    if constexpr (Black) {
        child = {mine, theirs, 0};
        return {counts.black + 1 + turned, counts.white - turned, counts.positional + gain};
    } else {
        child = {theirs, mine, 0};
        return {counts.black - turned, counts.white + 1 + turned, counts.positional - gain};
    }
}

// evaluate() of each child, the opponent to move, from its counts; the
// mobility counts of all children are taken in one batch.
//
// Everything a node calls is forced inline into it, so that it is compiled
// for the node's kernels, and so that the polling node function and the
// plain one each have the code the plain one had when it was the only
// caller.
template <bool Black, bool V3>
[[gnu::always_inline]] inline void score_children(const Position* children, const Counts* parts, int n, double* scores,
                                                  Bitboard* replies) {
    constexpr std::int32_t other = Black ? WHITE : BLACK;
    MovePair moves[MAX_MOVES];
    if constexpr (V3)
        legal_moves_both_each_quad(children, n, moves);
    else
        legal_moves_both_each_portable(children, n, moves);
    for (int i = 0; i < n; ++i) {
        if (replies != nullptr) replies[i] = Black ? moves[i].white : moves[i].black;
        scores[i] = evaluate_parts(parts[i].black, parts[i].white, parts[i].positional, mobility_of(moves[i]), other);
    }
}

// Positions a pass of the one-side move batch in each build.
template <bool V3>
constexpr int SIDE_LANES = V3 ? 4 : 2;

// legal_moves of each (own, opp) pair, SIDE_LANES at a time; the arrays are
// padded to whole passes.
template <bool V3, bool BOUND = false>
[[gnu::always_inline]] inline void side_moves_each(const Bitboard* own, const Bitboard* opp, int n, Bitboard* out,
                                                   Bitboard* bound = nullptr) {
    using Quad = Bitboard __attribute__((vector_size(32)));
    if constexpr (V3)
        legal_moves_each<Quad, 4, BOUND>(own, opp, n, out, bound);
    else
        legal_moves_each<BitboardPair, 2, BOUND>(own, opp, n, out, bound);
}

// Values the chosen children of a frontier node in full, one side's moves
// in a batch (the opponent's, in replies, are known), marks them valued and
// keeps the best.
template <bool Black, bool V3>
[[gnu::always_inline]] inline void value_chosen(const Bitboard* mine, const Bitboard* theirs, const Bitboard* replies,
                                                const Counts* parts, const std::uint8_t* chosen, int count,
                                                double* scores, bool* pending, double& best) {
    constexpr std::int32_t other = Black ? WHITE : BLACK;
    constexpr int LANES = SIDE_LANES<V3>;
    constexpr int ROOM = MAX_MOVES + LANES - 1;
    Bitboard sel_own[ROOM], sel_opp[ROOM], moves[ROOM];
    for (int k = 0; k < count; ++k) {
        sel_own[k] = mine[chosen[k]];
        sel_opp[k] = theirs[chosen[k]];
    }
    for (int k = count; k < count + LANES - 1; ++k) sel_own[k] = sel_opp[k] = 0;
    side_moves_each<V3>(sel_own, sel_opp, count, moves);
    for (int k = 0; k < count; ++k) {
        const int i = chosen[k];
        const std::int32_t r = std::popcount(replies[i]);
        const std::int32_t m = std::popcount(moves[k]);
        const MobilityPair mob = Black ? MobilityPair{m, r} : MobilityPair{r, m};
        scores[i] = evaluate_parts(parts[i].black, parts[i].white, parts[i].positional, mob, other);
        pending[i] = false;
        if (Black ? scores[i] > best : scores[i] < best) best = scores[i];
    }
}

// A node of depth 1 on a board without odd codes. Its children are leaves
// whose values are their ordering scores (every move is taken back exactly),
// so the sort decides nothing the scores do not: the first candidate in
// sorted order is the first move, in generation order, with the best score;
// after it the window no longer moves, so either it cuts off alone or every
// move with that score is appended in generation order. No child key is
// needed, since leaves never consult the table.
//
// Only the children that can reach the best are valued in full. A child's
// value, the opponent to move, is positional_and_disc + m * w_mob with
// w_mob = 15 - 13d >= 2 and m the mover's mobility less the opponent's: each
// of the two operations is monotone under rounding to nearest, so with the
// opponent's moves known (they also decide the pass rule) the value at a
// bound on the mover's mobility bounds the value from the mover's side. A
// child whose bound is strictly worse than a value found is never the best
// nor tied with it, and is left out; the others get the very value
// evaluate_parts gives them today. The best, its moves and the cut are
// therefore those of valuing every child.
template <bool Black, bool V3>
[[gnu::always_inline]] inline double frontier_node(TranspositionTable& tt, Position& pos, Window caller, Window work,
                                                   std::uint64_t key, const TTProbe& probe, Bitboard squares,
                                                   std::vector<Coord>* root_moves) {
    constexpr std::int32_t other = Black ? WHITE : BLACK;
    constexpr int LANES = SIDE_LANES<V3>;
    constexpr int ROOM = MAX_MOVES + LANES - 1;
    const Bitboard own = Black ? pos.black : pos.white;
    const Bitboard other_discs = Black ? pos.white : pos.black;
    const Counts counts = counts_of(pos);
    Counts parts[MAX_MOVES];
    std::uint8_t at[MAX_MOVES];
    Bitboard mine[ROOM];
    Bitboard theirs[ROOM];
    int n = 0;
    for (; squares; squares &= squares - 1) {
        const int sq = std::countr_zero(squares);
        Position child;
        parts[n] = child_counts<Black>(pos, counts, sq, flips_of<V3>(own, other_discs, sq), child);
        mine[n] = Black ? child.black : child.white;
        theirs[n] = Black ? child.white : child.black;
        at[n++] = static_cast<std::uint8_t>(sq);
    }
    for (int i = n; i < n + LANES - 1; ++i) mine[i] = theirs[i] = 0;
    Bitboard replies[ROOM];
    Bitboard bounds[ROOM];
    side_moves_each<V3, true>(theirs, mine, n, replies, bounds);

    // The pass children's values are exact already, the others' are bounds
    // until valued.
    double scores[MAX_MOVES];
    bool pending[MAX_MOVES];
    double best = Black ? -INF : INF;
    for (int i = 0; i < n; ++i) {
        const std::int32_t r = std::popcount(replies[i]);
        const std::int32_t u = std::popcount(bounds[i]);
        const MobilityPair mob = Black ? MobilityPair{u, r} : MobilityPair{r, u};
        scores[i] = evaluate_parts(parts[i].black, parts[i].white, parts[i].positional, mob, other);
        pending[i] = r != 0;
        if (r == 0 && (Black ? scores[i] > best : scores[i] < best)) best = scores[i];
    }
    // Every child whose bound reaches the best, the one of the best bound
    // (the first of them) put first; the first pass values it and as many
    // others as the pass holds, a second pass those of the rest whose bound
    // still reaches the best.
    std::uint8_t chosen[MAX_MOVES];
    int count = 0;
    int top = 0;
    double top_bound = Black ? -INF : INF;
    for (int i = 0; i < n; ++i) {
        const bool reach = pending[i] && (Black ? scores[i] >= best : scores[i] <= best);
        const bool better = reach && (Black ? scores[i] > top_bound : scores[i] < top_bound);
        chosen[count] = static_cast<std::uint8_t>(i);
        top = better ? count : top;
        top_bound = better ? scores[i] : top_bound;
        count += reach;
    }
    if (count > 0) {
        std::swap(chosen[0], chosen[top]);
        const int head = count < LANES ? count : LANES;
        value_chosen<Black, V3>(mine, theirs, replies, parts, chosen, head, scores, pending, best);
        int rest = 0;
        for (int k = head; k < count; ++k) {
            const int i = chosen[k];
            chosen[rest] = static_cast<std::uint8_t>(i);
            rest += Black ? scores[i] >= best : scores[i] <= best;
        }
        if (rest > 0) value_chosen<Black, V3>(mine, theirs, replies, parts, chosen, rest, scores, pending, best);
    }
    // What is left is strictly worse than the best: never chosen, never tied.
    for (int i = 0; i < n; ++i) scores[i] = pending[i] ? (Black ? -INF : INF) : scores[i];

    std::uint8_t best_sq[MAX_MOVES];
    int nb = 0;
    for (int i = 0; i < n; ++i) {
        if (scores[i] != best) continue;
        if (nb == 0) {
            best_sq[nb++] = at[i];
            if (Black ? best > work.alpha : best < work.beta) (Black ? work.alpha : work.beta) = best;
            if (work.alpha >= work.beta) break;
        } else {
            best_sq[nb++] = at[i];
        }
    }
    tt.store_from_probe(probe, key, best, bound_flag(best, caller), 1, best_sq, nb);
    if (root_moves != nullptr) copy_moves(best_sq, nb, *root_moves);
    return best;
}

template <bool Black, bool Poll>
double node_baseline(const Searcher& s, Position& pos, std::int32_t depth, Window caller, std::uint64_t key,
                     Bitboard known_moves, std::vector<Coord>* root_moves);
template <bool Black, bool Poll>
TAVRIN_V3_TARGET double node_v3(const Searcher& s, Position& pos, std::int32_t depth, Window caller, std::uint64_t key,
                                Bitboard known_moves, std::vector<Coord>* root_moves);

// A node of one build or the other: a search stays in the build it started
// in.
template <bool Black, bool Poll, bool V3>
[[gnu::always_inline]] inline double search_node(const Searcher& s, Position& pos, std::int32_t depth, Window caller,
                                                 std::uint64_t key, Bitboard known_moves,
                                                 std::vector<Coord>* root_moves) {
    if constexpr (V3)
        return node_v3<Black, Poll>(s, pos, depth, caller, key, known_moves, root_moves);
    else
        return node_baseline<Black, Poll>(s, pos, depth, caller, key, known_moves, root_moves);
}

// With Poll, the node asks s.stop first and ends at once when told to,
// and so does every node above it once a child comes back stopped: none of
// them stores, and the value it returns means nothing. Without Poll, none of
// this is compiled. V3 says which kernels the node is built for.
template <bool Black, bool Poll, bool V3>
[[gnu::always_inline]] inline double node_body(const Searcher& s, Position& pos, std::int32_t depth, Window caller,
                                               std::uint64_t key, Bitboard known_moves,
                                               std::vector<Coord>* root_moves) {
    constexpr std::int32_t player = Black ? BLACK : WHITE;
    constexpr std::int32_t other = Black ? WHITE : BLACK;
    if constexpr (Poll) {
        if (s.stop->check()) return 0.0;
    }
    if (depth == 0) return evaluate(pos, player);

    TranspositionTable& tt = s.tt;
    Window work = caller;
    const TTProbe probe = tt.probe(key);
    double answer;
    if (probe_answers(tt, probe.slot, depth, caller, work, answer, root_moves)) return answer;

    // Every flip list comes from the board as the node found it. Trying a
    // move changes the board only where it turns an odd code, and then the
    // later candidates must still turn what the first board showed.
    const Bitboard own = Black ? pos.black : pos.white;
    const Bitboard opp = (Black ? pos.white : pos.black) | pos.odd;
    Bitboard squares = known_moves != MOVES_UNKNOWN ? known_moves : legal_moves(own, opp);
    if (squares == 0) return evaluate(pos, player);
    if (depth == 1 && pos.odd == 0)
        return frontier_node<Black, V3>(tt, pos, caller, work, key, probe, squares, root_moves);

    MoveCandidate cand[MAX_MOVES];
    int n = 0;
    for (; squares; squares &= squares - 1) {
        const int sq = std::countr_zero(squares);
        cand[n++] = {0.0, 0, flips_of<V3>(own, opp, sq), MOVES_UNKNOWN, static_cast<std::uint8_t>(sq)};
    }
    double scores[MAX_MOVES];
    if (pos.odd == 0) {
        const Counts counts = counts_of(pos);
        Position children[MAX_MOVES];
        Counts parts[MAX_MOVES];
        for (int i = 0; i < n; ++i) {
            MoveCandidate& c = cand[i];
            c.key = child_key(s.keys, key, player, c.square, c.flips);
            tt.prefetch(c.key);
            parts[i] = child_counts<Black>(pos, counts, c.square, c.flips, children[i]);
        }
        Bitboard replies[MAX_MOVES];
        score_children<Black, V3>(children, parts, n, scores, replies);
        for (int i = 0; i < n; ++i) {
            cand[i].score = scores[i];
            cand[i].replies = replies[i];
        }
    } else {
        for (int i = 0; i < n; ++i) {
            MoveCandidate& c = cand[i];
            apply_move(pos, player, c.square, c.flips);
            c.key = child_key(s.keys, key, player, c.square, c.flips);
            if (depth > 1) tt.prefetch(c.key);
            c.score = scores[i] = evaluate(pos, other);
            undo_move(pos, player, c.square, c.flips);
        }
    }
    std::uint8_t order[MAX_MOVES];
    if constexpr (V3)
        sort_candidates_quad<Black>(scores, n, order);
    else
        sort_candidates<Black>(scores, n, order);

    double best = Black ? -INF : INF;
    std::uint8_t best_sq[MAX_MOVES];
    int nb = 0;
    for (int i = 0; i < n; ++i) {
        const MoveCandidate& c = cand[order[i]];
        apply_move(pos, player, c.square, c.flips);
        const double v = search_node<!Black, Poll, V3>(s, pos, depth - 1, work, c.key, c.replies, nullptr);
        undo_move(pos, player, c.square, c.flips);
        if constexpr (Poll) {
            if (s.stop->stopped()) return 0.0;
        }
        if (take_value<Black>(v, c.square, best, best_sq, nb, work)) break;
    }

    // The flag is judged against the caller's window, not the one the probe
    // or the loop narrowed; replacement is unconditional.
    tt.store_from_probe(probe, key, best, bound_flag(best, caller), depth, best_sq, nb);
    if (root_moves != nullptr) copy_moves(best_sq, nb, *root_moves);
    return best;
}

template <bool Black, bool Poll>
double node_baseline(const Searcher& s, Position& pos, std::int32_t depth, Window caller, std::uint64_t key,
                     Bitboard known_moves, std::vector<Coord>* root_moves) {
    return node_body<Black, Poll, false>(s, pos, depth, caller, key, known_moves, root_moves);
}

template <bool Black, bool Poll>
TAVRIN_V3_TARGET double node_v3(const Searcher& s, Position& pos, std::int32_t depth, Window caller, std::uint64_t key,
                                Bitboard known_moves, std::vector<Coord>* root_moves) {
    return node_body<Black, Poll, true>(s, pos, depth, caller, key, known_moves, root_moves);
}

}  // namespace

// The node for the kernels chosen at load, polling or not.
template <bool Black>
double search_any_node(const Searcher& s, Position& pos, std::int32_t depth, Window window, std::uint64_t key,
                       Bitboard known_moves, std::vector<Coord>* root_moves) {
    if (TAVRIN_HAVE_V3 && active_kernels() == Kernels::x86_64_v3)
        return s.stop != nullptr ? node_v3<Black, true>(s, pos, depth, window, key, known_moves, root_moves)
                                 : node_v3<Black, false>(s, pos, depth, window, key, known_moves, root_moves);
    return s.stop != nullptr ? node_baseline<Black, true>(s, pos, depth, window, key, known_moves, root_moves)
                             : node_baseline<Black, false>(s, pos, depth, window, key, known_moves, root_moves);
}

double search_black_node(const Searcher& s, Position& pos, std::int32_t depth, Window window, std::uint64_t key) {
    return search_any_node<true>(s, pos, depth, window, key, MOVES_UNKNOWN, nullptr);
}

}  // namespace detail

namespace {

SearchResult search_root(const detail::Searcher& s, Board& board, std::int32_t player, std::int32_t depth,
                         Window window, std::uint64_t key) {
    if (player != BLACK && player != WHITE) return detail::odd_side_root(s, board, player, depth, window, key);
    Position pos = position_of(board);
    SearchResult result{0.0, {}};
    result.value =
        player == BLACK
            ? detail::search_any_node<true>(s, pos, depth, window, key, detail::MOVES_UNKNOWN, &result.moves)
            : detail::search_any_node<false>(s, pos, depth, window, key, detail::MOVES_UNKNOWN, &result.moves);
    store_position(pos, board);
    return result;
}

// With every key zero all positions would share key 0 and answer for each
// other, so a search never runs on undrawn keys.
void draw_keys_if_none(AiState& ai) {
    if (ai.zob.all_zero()) init_zobrist_random(ai.zob);
}

}  // namespace

SearchResult minimax(AiState& ai, Board& board, std::int32_t player, std::int32_t depth, Window window,
                     std::uint64_t key) {
    const detail::Searcher s{child_keys_of(ai.zob), ai.zob, ai.tt, nullptr};
    return search_root(s, board, player, depth, window, key);
}

std::optional<SearchResult> minimax(AiState& ai, Board& board, std::int32_t player, std::int32_t depth, Window window,
                                    std::uint64_t key, StopRequest& stop) {
    const detail::Searcher s{child_keys_of(ai.zob), ai.zob, ai.tt, &stop};
    SearchResult result = search_root(s, board, player, depth, window, key);
    if (stop.stopped()) return std::nullopt;
    return result;
}

SearchResult search_position(AiState& ai, Board& board, std::int32_t player, std::int32_t depth, double alpha,
                             double beta) {
    draw_keys_if_none(ai);
    // A leaf reads no key and no table: what a depth-0 call costs is the
    // call itself, so it skips the key and the search's set-up.
    if (depth == 0) return {evaluate(board, player), {}};
    return minimax(ai, board, player, depth, Window{alpha, beta}, root_key(ai.zob, board, player));
}

std::optional<SearchResult> search_position(AiState& ai, Board& board, std::int32_t player, std::int32_t depth,
                                            double alpha, double beta, StopRequest& stop) {
    draw_keys_if_none(ai);
    return minimax(ai, board, player, depth, Window{alpha, beta}, root_key(ai.zob, board, player), stop);
}

}  // namespace tavrin
