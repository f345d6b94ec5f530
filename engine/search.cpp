#include "search.h"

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

// A node of depth 1 on a board without odd codes. Its children are leaves
// whose values are their ordering scores (every move is taken back exactly),
// so the sort decides nothing the scores do not: the first candidate in
// sorted order is the first move, in generation order, with the best score;
// after it the window no longer moves, so either it cuts off alone or every
// move with that score is appended in generation order. No child key is
// needed, since leaves never consult the table.
template <bool Black, bool V3>
[[gnu::always_inline]] inline double frontier_node(TranspositionTable& tt, Position& pos, Window caller, Window work,
                                                   std::uint64_t key, const TTProbe& probe, Bitboard squares,
                                                   std::vector<Coord>* root_moves) {
    const Bitboard own = Black ? pos.black : pos.white;
    const Bitboard other_discs = Black ? pos.white : pos.black;
    const Counts counts = counts_of(pos);
    Position children[MAX_MOVES];
    Counts parts[MAX_MOVES];
    std::uint8_t at[MAX_MOVES];
    int n = 0;
    for (; squares; squares &= squares - 1) {
        const int sq = std::countr_zero(squares);
        parts[n] = child_counts<Black>(pos, counts, sq, flips_of<V3>(own, other_discs, sq), children[n]);
        at[n++] = static_cast<std::uint8_t>(sq);
    }
    double scores[MAX_MOVES];
    score_children<Black, V3>(children, parts, n, scores, nullptr);
    double best = Black ? -INF : INF;
    for (int i = 0; i < n; ++i)
        if (Black ? scores[i] > best : scores[i] < best) best = scores[i];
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
