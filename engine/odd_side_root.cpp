// A root whose side code is neither 1 nor 2. Its moves write that code, which
// the bitboards class as odd, and it minimises like white; so this one node
// runs on the array rules, and its children, black to move, on bitboards.
#include <algorithm>

#include "board_rules.h"
#include "evaluation.h"
#include "search_node.h"

namespace tavrin::detail {

SearchResult odd_side_root(const Searcher& s, Board& board, std::int32_t player, std::int32_t depth, Window window,
                           std::uint64_t key) {
    if (s.stop != nullptr && s.stop->check()) return {0.0, {}};
    if (depth == 0) return {evaluate(board, player), {}};

    SearchResult result{0.0, {}};
    Window work = window;
    const TTProbe probe = s.tt.probe(key);
    if (probe_answers(s.tt, probe.slot, depth, window, work, result.value, &result.moves)) return result;

    struct Candidate {
        double score;
        std::uint64_t key;
        Move move;
    };
    const std::int32_t other = opponent(player);
    std::vector<Candidate> cands;
    for (Move& m : legal_moves(board, player)) {
        apply_move(board, player, m);
        const std::uint64_t ckey = child_key(s.zob, key, player, m.col, m.row, m.flips);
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
        const double v = search_black_node(s, pos, depth - 1, work, c.key);
        store_position(pos, board);
        undo_move(board, player, c.move);
        if (s.stop != nullptr && s.stop->stopped()) return {0.0, {}};
        const auto square = static_cast<std::uint8_t>(square_of(c.move.col, c.move.row));
        if (take_value<false>(v, square, best, best_sq, nb, work)) break;
    }
    s.tt.store_from_probe(probe, key, best, bound_flag(best, window), depth, best_sq, nb);
    result.value = best;
    copy_moves(best_sq, nb, result.moves);
    return result;
}

}  // namespace tavrin::detail
