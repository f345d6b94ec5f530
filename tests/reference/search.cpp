/*
 * Searches the game tree depth-first with alpha-beta over one shared board, which is changed and
 * restored around each child. A call asks the table first, then scores each legal move one ply
 * ahead to order them, then recurses and stores its result. Child keys are derived from the
 * parent's, so a wrong root key misfiles the whole tree. Leaves and positions without a legal move
 * are never stored.
 */
#include "search.h"

#include <algorithm>
#include <limits>

#include "evaluation.h"
#include "position_key.h"
#include "rules.h"
#include "table.h"

namespace tavrin::reference {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

Move as_move(const MoveCandidate& c) { return {c.col, c.row, c.flips}; }

// With a window of 2 to 6, a best of 2 is an upper bound, 6 a lower bound and 4 exact.
std::uint8_t bound_flag(double best, double alpha, double beta) {
    if (best <= alpha) return FLAG_UPPER;
    if (best >= beta) return FLAG_LOWER;
    return FLAG_EXACT;  // also for NaN: both comparisons are false
}

}  // namespace

SearchResult minimax(Board& board, std::int32_t player, std::int32_t depth, double alpha, double beta,
                     std::uint64_t key) {
    ++g_nodes;
    if (depth == 0) return {evaluate(board, player), {}};

    // Probe. A stored entry of at least this depth answers an exact value or
    // narrows the window; it is trusted on its key alone.
    double work_alpha = alpha;
    double work_beta = beta;
    if (const TTEntry* e = tt_lookup(key); e != nullptr && e->depth >= depth) {
        if (e->flag == FLAG_EXACT) return {e->value, e->moves};
        if (e->flag == FLAG_LOWER && e->value > alpha) work_alpha = e->value;
        if (e->flag == FLAG_UPPER && e->value < beta) work_beta = e->value;
        // A stored lower bound of 5 against a window of 0 to 4 lifts work_alpha to 5 and ends the
        // call without a search.
        if (work_alpha >= work_beta) return {e->value, e->moves};
    }

    const std::int32_t other = opponent(player);
    std::vector<MoveCandidate> candidates;
    candidates.reserve(20);
    for (Move& m : legal_moves(board, player)) {
        // child_key compares the boards on both sides of the move, and apply_move overwrites this
        // one.
        const Board before = board;
        apply_move(board, player, m);
        const std::uint64_t ckey = child_key(key, player, before, board);
        const double score = evaluate(board, other);
        undo_move(board, player, m);
        // The flips are moved out only now, because undo_move still reads them.
        candidates.push_back({score, m.col, m.row, ckey, std::move(m.flips)});
    }
    // No pass is played: the position is scored as it stands, whatever depth is left.
    if (candidates.empty()) return {evaluate(board, player), {}};

    const bool maximising = player == BLACK;
    // Stability keeps equal scores in row-major order, which also fixes the order of tied best
    // moves.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [maximising](const MoveCandidate& a, const MoveCandidate& b) {
                         return maximising ? a.score > b.score : a.score < b.score;
                     });

    double best = maximising ? -INF : INF;
    std::vector<Coord> best_moves;
    for (const MoveCandidate& c : candidates) {
        const Move m = as_move(c);
        apply_move(board, player, m);
        const double v = minimax(board, other, depth - 1, work_alpha, work_beta, c.key).value;
        undo_move(board, player, m);
        if (maximising) {
            if (v > best) {
                best = v;
                best_moves.assign(1, {c.col, c.row});
            } else if (v == best) {
                best_moves.push_back({c.col, c.row});
            }
            if (v > work_alpha) work_alpha = v;
        } else {
            if (v < best) {
                best = v;
                best_moves.assign(1, {c.col, c.row});
            } else if (v == best) {
                best_moves.push_back({c.col, c.row});
            }
            if (v < work_beta) work_beta = v;
        }
        if (work_alpha >= work_beta) break;
    }

    // Store. The flag is judged against the caller's window, not the one the
    // probe or the loop narrowed; replacement is unconditional.
    TTEntry& slot = tt_insert(key);
    slot.value = best;
    // With a window of 0 to 10 and black's children worth 4 and 7, work_alpha ends at 7; judged
    // against that, the exact 7 would pass for an upper bound.
    slot.flag = bound_flag(best, alpha, beta);
    slot.depth = depth;
    // Copied, since the return below moves best_moves away.
    slot.moves = best_moves;
    return {best, std::move(best_moves)};
}

}  // namespace tavrin::reference
