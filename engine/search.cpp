#include "search.h"

#include <algorithm>
#include <limits>

#include "board_rules.h"
#include "evaluation.h"
#include "flips.h"
#include "move_generation.h"
#include "position_key.h"
#include "transposition_table.h"

namespace tavrin {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// A node has at most one move per empty square.
constexpr int MAX_MOVES = 64;

std::uint8_t bound_flag(double best, double alpha, double beta) {
    if (best <= alpha) return FLAG_UPPER;
    if (best >= beta) return FLAG_LOWER;
    return FLAG_EXACT;  // also for NaN: both comparisons are false
}

// Stable: a candidate moves ahead only past strictly worse ones, so equal
// scores keep generation order. Scores are never NaN (evaluate works on
// integers), which makes this the one order every stable sort produces.
// It orders indices, so that a step moves one byte, not a candidate.
template <bool Black>
void sort_candidates(const MoveCandidate* c, int n, std::uint8_t* order) {
    for (int i = 0; i < n; ++i) {
        const double x = c[i].score;
        int j = i;
        while (j > 0 && (Black ? x > c[order[j - 1]].score : x < c[order[j - 1]].score)) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = static_cast<std::uint8_t>(i);
    }
}

// Answers the node from the table when the entry allows it; otherwise
// narrows the window. Returns true when answered.
bool probe_answers(const TTSlot* e, std::int32_t depth, double alpha, double beta, double& work_alpha,
                   double& work_beta, double& value, std::vector<Coord>* root_moves) {
    if (e == nullptr || e->depth < depth) return false;
    value = e->value;
    bool answered = e->flag == FLAG_EXACT;
    if (!answered) {
        if (e->flag == FLAG_LOWER && e->value > alpha) work_alpha = e->value;
        if (e->flag == FLAG_UPPER && e->value < beta) work_beta = e->value;
        answered = work_alpha >= work_beta;
    }
    if (answered && root_moves != nullptr) *root_moves = tt_moves(*e);
    return answered;
}

// Folds one searched move into the best value, the best-move list and the
// window; true on a cutoff.
template <bool Black>
bool take_value(double v, std::uint8_t square, double& best, std::uint8_t* best_sq, int& nb, double& work_alpha,
                double& work_beta) {
    if constexpr (Black) {
        if (v > best) {
            best = v;
            best_sq[0] = square;
            nb = 1;
        } else if (v == best) {
            best_sq[nb++] = square;
        }
        if (v > work_alpha) work_alpha = v;
    } else {
        if (v < best) {
            best = v;
            best_sq[0] = square;
            nb = 1;
        } else if (v == best) {
            best_sq[nb++] = square;
        }
        if (v < work_beta) work_beta = v;
    }
    return work_alpha >= work_beta;
}

void copy_moves(const std::uint8_t* squares, int n, std::vector<Coord>& out) {
    out.resize(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) out[k] = coord_of(squares[k]);
}

// The integer parts of a position that evaluate_parts reads besides the
// mobilities: the disc counts and the positional difference.
struct Counts {
    std::int32_t black;
    std::int32_t white;
    std::int32_t positional;
};

Counts counts_of(const Position& pos) {
    return {std::popcount(pos.black), std::popcount(pos.white), positional_difference(pos)};
}

// A child position on a board without odd codes, with its counts: every flip
// is then an opponent disc, so the child's counts follow from the node's by
// the move alone, and the board itself need not be written.
template <bool Black>
Counts child_counts(const Position& pos, const Counts& counts, int sq, Bitboard flips, Position& child) {
    const std::int32_t turned = std::popcount(flips);
    // Branch-free: how many discs a move turns is anybody's guess.
    std::int32_t turned_weight = 0;
    for (const detail::WeightClass& k : detail::WEIGHT_CLASSES) turned_weight += k.weight * std::popcount(flips & k.squares);
    const std::int32_t gain = detail::SQUARE_WEIGHT[sq] + 2 * turned_weight;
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
template <bool Black>
void score_children(const Position* children, const Counts* parts, int n, double* scores, Bitboard* replies) {
    constexpr std::int32_t other = Black ? WHITE : BLACK;
    MovePair moves[MAX_MOVES];
    legal_moves_both_each(children, n, moves);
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
template <bool Black>
double frontier_node(Position& pos, double alpha, double beta, double work_alpha, double work_beta, std::uint64_t key,
                     std::size_t hint, std::uint64_t layout, Bitboard squares, std::vector<Coord>* root_moves) {
    const Bitboard own = Black ? pos.black : pos.white;
    const Bitboard other_discs = Black ? pos.white : pos.black;
    const Counts counts = counts_of(pos);
    Position children[MAX_MOVES];
    Counts parts[MAX_MOVES];
    std::uint8_t at[MAX_MOVES];
    int n = 0;
    for (; squares; squares &= squares - 1) {
        const int sq = std::countr_zero(squares);
        parts[n] = child_counts<Black>(pos, counts, sq, collect_flips(own, other_discs, sq), children[n]);
        at[n++] = static_cast<std::uint8_t>(sq);
    }
    double scores[MAX_MOVES];
    score_children<Black>(children, parts, n, scores, nullptr);
    double best = Black ? -INF : INF;
    for (int i = 0; i < n; ++i)
        if (Black ? scores[i] > best : scores[i] < best) best = scores[i];
    std::uint8_t best_sq[MAX_MOVES];
    int nb = 0;
    for (int i = 0; i < n; ++i) {
        if (scores[i] != best) continue;
        if (nb == 0) {
            best_sq[nb++] = at[i];
            if (Black ? best > work_alpha : best < work_beta) (Black ? work_alpha : work_beta) = best;
            if (work_alpha >= work_beta) break;
        } else {
            best_sq[nb++] = at[i];
        }
    }
    tt_store(key, hint, layout, best, bound_flag(best, alpha, beta), 1, best_sq, nb);
    if (root_moves != nullptr) copy_moves(best_sq, nb, *root_moves);
    return best;
}

// Stands for "not known yet" where a node may be handed its move squares: no
// legal-move mask has every bit set, since occupied squares are never moves.
constexpr Bitboard MOVES_UNKNOWN = ~Bitboard{0};

template <bool Black>
double search_node(const ChildKeys& keys, Position& pos, std::int32_t depth, double alpha, double beta,
                   std::uint64_t key, Bitboard known_moves, std::vector<Coord>* root_moves) {
    constexpr std::int32_t player = Black ? BLACK : WHITE;
    constexpr std::int32_t other = Black ? WHITE : BLACK;
    if (depth == 0) return evaluate(pos, player);

    double work_alpha = alpha;
    double work_beta = beta;
    std::size_t hint;
    const TTSlot* entry = tt_probe(key, hint);
    const std::uint64_t layout = tt.layout;
    double answer;
    if (probe_answers(entry, depth, alpha, beta, work_alpha, work_beta, answer, root_moves)) return answer;

    // Every flip list comes from the board as the node found it. Trying a
    // move changes the board only where it turns an odd code, and then the
    // later candidates must still turn what the first board showed.
    const Bitboard own = Black ? pos.black : pos.white;
    const Bitboard opp = (Black ? pos.white : pos.black) | pos.odd;
    Bitboard squares = known_moves != MOVES_UNKNOWN ? known_moves : legal_moves(own, opp);
    if (squares == 0) return evaluate(pos, player);
    if (depth == 1 && pos.odd == 0)
        return frontier_node<Black>(pos, alpha, beta, work_alpha, work_beta, key, hint, layout, squares, root_moves);

    MoveCandidate cand[MAX_MOVES];
    int n = 0;
    for (; squares; squares &= squares - 1) {
        const int sq = std::countr_zero(squares);
        cand[n++] = {0.0, 0, collect_flips(own, opp, sq), MOVES_UNKNOWN, static_cast<std::uint8_t>(sq)};
    }
    if (pos.odd == 0) {
        const Counts counts = counts_of(pos);
        Position children[MAX_MOVES];
        Counts parts[MAX_MOVES];
        double scores[MAX_MOVES];
        for (int i = 0; i < n; ++i) {
            MoveCandidate& c = cand[i];
            c.key = child_key(keys, key, player, c.square, c.flips);
            tt_prefetch(c.key);
            parts[i] = child_counts<Black>(pos, counts, c.square, c.flips, children[i]);
        }
        Bitboard replies[MAX_MOVES];
        score_children<Black>(children, parts, n, scores, replies);
        for (int i = 0; i < n; ++i) {
            cand[i].score = scores[i];
            cand[i].replies = replies[i];
        }
    } else {
        for (int i = 0; i < n; ++i) {
            MoveCandidate& c = cand[i];
            apply_move(pos, player, c.square, c.flips);
            c.key = child_key(keys, key, player, c.square, c.flips);
            if (depth > 1) tt_prefetch(c.key);
            c.score = evaluate(pos, other);
            undo_move(pos, player, c.square, c.flips);
        }
    }
    std::uint8_t order[MAX_MOVES];
    sort_candidates<Black>(cand, n, order);

    double best = Black ? -INF : INF;
    std::uint8_t best_sq[MAX_MOVES];
    int nb = 0;
    for (int i = 0; i < n; ++i) {
        const MoveCandidate& c = cand[order[i]];
        apply_move(pos, player, c.square, c.flips);
        const double v = search_node<!Black>(keys, pos, depth - 1, work_alpha, work_beta, c.key, c.replies, nullptr);
        undo_move(pos, player, c.square, c.flips);
        if (take_value<Black>(v, c.square, best, best_sq, nb, work_alpha, work_beta)) break;
    }

    // The flag is judged against the caller's window, not the one the probe
    // or the loop narrowed; replacement is unconditional.
    tt_store(key, hint, layout, best, bound_flag(best, alpha, beta), depth, best_sq, nb);
    if (root_moves != nullptr) copy_moves(best_sq, nb, *root_moves);
    return best;
}

// A root whose side code is neither 1 nor 2. Its moves write that code, which
// the bitboards class as odd, and it minimises like white; so this one node
// runs on the array rules, and its children, black to move, on bitboards.
SearchResult odd_side_root(const ChildKeys& keys, Board& board, std::int32_t player, std::int32_t depth, double alpha,
                           double beta, std::uint64_t key) {
    if (depth == 0) return {evaluate(board, player), {}};

    SearchResult result{0.0, {}};
    double work_alpha = alpha;
    double work_beta = beta;
    std::size_t hint;
    const TTSlot* entry = tt_probe(key, hint);
    const std::uint64_t layout = tt.layout;
    if (probe_answers(entry, depth, alpha, beta, work_alpha, work_beta, result.value, &result.moves)) return result;

    struct Candidate {
        double score;
        std::uint64_t key;
        Move move;
    };
    const std::int32_t other = opponent(player);
    std::vector<Candidate> cands;
    for (Move& m : legal_moves(board, player)) {
        apply_move(board, player, m);
        const std::uint64_t ckey = child_key(key, player, m.col, m.row, m.flips);
        const double score = evaluate(board, other);
        undo_move(board, player, m);
        cands.push_back({score, ckey, std::move(m)});
    }
    if (cands.empty()) return {evaluate(board, player), {}};
    std::stable_sort(cands.begin(), cands.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score < b.score; });

    double best = INF;
    std::uint8_t best_sq[MAX_MOVES];
    int nb = 0;
    for (const Candidate& c : cands) {
        apply_move(board, player, c.move);
        Position pos = position_of(board);
        const double v =
            search_node<true>(keys, pos, depth - 1, work_alpha, work_beta, c.key, MOVES_UNKNOWN, nullptr);
        store_position(pos, board);
        undo_move(board, player, c.move);
        const auto square = static_cast<std::uint8_t>(square_of(c.move.col, c.move.row));
        if (take_value<false>(v, square, best, best_sq, nb, work_alpha, work_beta)) break;
    }
    tt_store(key, hint, layout, best, bound_flag(best, alpha, beta), depth, best_sq, nb);
    result.value = best;
    copy_moves(best_sq, nb, result.moves);
    return result;
}

}  // namespace

SearchResult minimax(Board& board, std::int32_t player, std::int32_t depth, double alpha, double beta,
                     std::uint64_t key) {
    const ChildKeys keys = child_keys_now();
    if (player != BLACK && player != WHITE) return odd_side_root(keys, board, player, depth, alpha, beta, key);
    Position pos = position_of(board);
    SearchResult result{0.0, {}};
    result.value = player == BLACK
                       ? search_node<true>(keys, pos, depth, alpha, beta, key, MOVES_UNKNOWN, &result.moves)
                       : search_node<false>(keys, pos, depth, alpha, beta, key, MOVES_UNKNOWN, &result.moves);
    store_position(pos, board);
    return result;
}

}  // namespace tavrin
