/*
 * Splits the array board into the mover's discs and all others, then runs the bitboard kernels on
 * those two masks. Flip lists are rebuilt from the resulting masks one direction at a time. Making
 * and taking back a move work on the array directly, using the move's flip list without checking
 * it.
 */
#include "board_rules.h"

#include <bit>

#include "bitboard.h"
#include "flips.h"
#include "move_generation.h"

namespace tavrin {

namespace {

struct Sides {
    Bitboard own;
    Bitboard opp;
};

Sides sides_of(const Board& board, std::int32_t player) {
    Sides s{0, 0};
    for (int sq = 0; sq < 64; ++sq) {
        const Coord c = coord_of(sq);
        const std::int32_t v = board[c.row][c.col];
        // An empty cell ends a walk before it is compared with the mover, so
        // mover 0 owns nothing.
        if (v == EMPTY) continue;
        (v == player ? s.own : s.opp) |= square_bit(sq);
    }
    return s;
}

// A mask has no order, so the end it is scanned from decides it: squares grow away from sq when
// the offset is positive and shrink when it is negative. From sq 27 in direction 4 (offset -1), a
// run of 25 and 26 yields 26, then 25.
template <int D>
void append_run(Bitboard own, Bitboard opp, int sq, std::vector<Coord>& out) {
    Bitboard run = flips_in_direction<D>(own, opp, sq);
    if constexpr (direction_offset(D) > 0) {
        for (; run; run &= run - 1) out.push_back(coord_of(std::countr_zero(run)));
    } else {
        while (run) {
            const int s = 63 - std::countl_zero(run);
            out.push_back(coord_of(s));
            run &= ~square_bit(s);
        }
    }
}

std::vector<Coord> flip_list(Bitboard own, Bitboard opp, int sq) {
    std::vector<Coord> out;
    append_run<0>(own, opp, sq, out);
    append_run<1>(own, opp, sq, out);
    append_run<2>(own, opp, sq, out);
    append_run<3>(own, opp, sq, out);
    append_run<4>(own, opp, sq, out);
    append_run<5>(own, opp, sq, out);
    append_run<6>(own, opp, sq, out);
    append_run<7>(own, opp, sq, out);
    return out;
}

}  // namespace

std::vector<Coord> collect_flips(const Board& board, std::int32_t player, std::int32_t col, std::int32_t row) {
    const Sides s = sides_of(board, player);
    return flip_list(s.own, s.opp, square_of(col, row));
}

std::vector<Move> legal_moves(const Board& board, std::int32_t player) {
    const Sides s = sides_of(board, player);
    std::vector<Move> moves;
    // Clearing the lowest set bit each round visits the squares in ascending order.
    for (Bitboard m = legal_moves(s.own, s.opp); m; m &= m - 1) {
        const int sq = std::countr_zero(m);
        const Coord c = coord_of(sq);
        moves.push_back({c.col, c.row, flip_list(s.own, s.opp, sq)});
    }
    return moves;
}

std::int32_t mobility(const Board& board, std::int32_t player) {
    const Sides s = sides_of(board, player);
    return mobility(s.own, s.opp);
}

void apply_move(Board& board, std::int32_t player, const Move& move) {
    board[move.row][move.col] = player;
    for (const Coord& c : move.flips) board[c.row][c.col] = player;
}

void undo_move(Board& board, std::int32_t player, const Move& move) {
    board[move.row][move.col] = EMPTY;
    // With player BLACK, a turned cell that held 7 before the move comes back as 2.
    const std::int32_t other = opponent(player);
    for (const Coord& c : move.flips) board[c.row][c.col] = other;
}

}  // namespace tavrin
