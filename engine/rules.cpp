/*
 * Applies the capture rule, move listing and mobility to an 8x8 array by packing it into two
 * bitboards, working on those and unpacking the results into coordinates. A Move carries the flips
 * found for it, so apply_move and undo_move only write cells, and nested moves must be undone in
 * reverse order. The batch generator here works on bitboard positions instead, through a pointer
 * chosen at load.
 */
#include "rules.h"

namespace tavrin {

namespace {

struct Sides {
    Bitboard own;
    Bitboard opp;
};

// Splits the board by comparison with player alone: for mover 3, cells holding 3 are own, and
// cells holding 1 or 2 are both opp.
Sides sides_of(const Board& board, std::int32_t player) {
    Sides s{0, 0};
    for (int sq = 0; sq < 64; ++sq) {
        const std::int32_t v = board[sq >> 3][sq & 7];
        // An empty cell ends a walk before it is compared with the mover, so
        // mover 0 owns nothing.
        if (v == EMPTY) continue;
        (v == player ? s.own : s.opp) |= square_bit(sq);
    }
    return s;
}

template <int D>
void append_run(Bitboard own, Bitboard opp, int sq, std::vector<Coord>& out) {
    Bitboard run = flips_in_direction<D>(own, opp, sq);
    // With a positive offset the nearest disc has the lowest bit, so ascending order lists it
    // first.
    if constexpr (direction_offset(D) > 0) {
        for (; run; run &= run - 1) out.push_back(coord_of(std::countr_zero(run)));
    } else {
        // With a negative offset the nearest disc has the highest bit. From square 27 at offset
        // -8, a run on 19 and 11 must come out as 19, then 11.
        while (run) {
            const int s = 63 - std::countl_zero(run);
            out.push_back(coord_of(s));
            run &= ~square_bit(s);
        }
    }
}

// The calls run in direction order because callers see that order in the list; a direction that
// captures nothing adds nothing.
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
    // Only squares that capture something are visited, so flip lists are built for legal moves
    // alone.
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

void legal_moves_both_each_portable(const Position* pos, int n, MovePair* out) {
    for (int i = 0; i < n; ++i) out[i] = legal_moves_both(pos[i]);
}

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
using BitboardQuad = Bitboard __attribute__((vector_size(32)));

// detail::beyond_runs and detail::reach over four lanes, built for AVX2. A
// copy rather than the template itself: a four-lane vector may only pass
// between functions that are both built for AVX.
template <int DIR>
__attribute__((target("avx2"), always_inline)) inline BitboardQuad beyond_runs_avx2(BitboardQuad own,
                                                                                  BitboardQuad opp) {
    // Example for DIR 1 with own on bit 0 and opp on bits 1 to 6: left grows to bit 1, bits 1 to
    // 2, 1 to 4, then 1 to 6, and the last shift reaches bit 7.
    BitboardQuad left = opp & (own << DIR);
    BitboardQuad right = opp & (own >> DIR);
    left |= opp & (left << DIR);
    right |= opp & (right >> DIR);
    // Marks opp squares whose predecessor is opp too, so a double step cannot jump over a gap.
    const BitboardQuad opp_left = opp & (opp << DIR);
    const BitboardQuad opp_right = opp & (opp >> DIR);
    left |= opp_left & (left << (2 * DIR));
    right |= opp_right & (right >> (2 * DIR));
    left |= opp_left & (left << (2 * DIR));
    right |= opp_right & (right >> (2 * DIR));
    return (left << DIR) | (right >> DIR);
}

__attribute__((target("avx2"), always_inline)) inline BitboardQuad reach_avx2(BitboardQuad own, BitboardQuad opp) {
    // Without this mask, own on bit 6 and opp on bit 7 would reach bit 8, which is in the next
    // row. Vertical steps never change column, so they take the full opp.
    const BitboardQuad inner = opp & detail::INNER_COLUMNS;
    return beyond_runs_avx2<1>(own, inner) | beyond_runs_avx2<8>(own, opp) | beyond_runs_avx2<7>(own, inner) |
           beyond_runs_avx2<9>(own, inner);
}

__attribute__((target("avx2"))) void legal_moves_both_each_avx2(const Position* pos, int n, MovePair* out) {
    int i = 0;
    for (; i + 1 < n; i += 2) {
        const Position& a = pos[i];
        const Position& b = pos[i + 1];
        // Lanes 0 and 1 are black and white to move in a, lanes 2 and 3 the same in b; the results
        // are read back in that order.
        const BitboardQuad own = {a.black, a.white, b.black, b.white};
        const BitboardQuad opp = {a.white | a.odd, a.black | a.odd, b.white | b.odd, b.black | b.odd};
        const BitboardQuad moves = reach_avx2(own, opp);
        const Bitboard empty_a = ~(a.black | a.white | a.odd);
        const Bitboard empty_b = ~(b.black | b.white | b.odd);
        out[i] = {moves[0] & empty_a, moves[1] & empty_a};
        out[i + 1] = {moves[2] & empty_b, moves[3] & empty_b};
    }
    // An odd n leaves one position over: with n = 5 the loop handles 0 to 3 and this line handles
    // 4.
    if (i < n) out[i] = legal_moves_both(pos[i]);
}

using EachFn = void (*)(const Position*, int, MovePair*);
// Chosen once at load: the processor either has AVX2 or it has not.
const EachFn LEGAL_MOVES_BOTH_EACH = [] {
    // Fills in the processor data that the next line reads, so it has to come first.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &legal_moves_both_each_avx2 : &legal_moves_both_each_portable;
}();
#else
const auto LEGAL_MOVES_BOTH_EACH = &legal_moves_both_each_portable;
#endif

}  // namespace

void legal_moves_both_each(const Position* pos, int n, MovePair* out) { LEGAL_MOVES_BOTH_EACH(pos, n, out); }

void apply_move(Board& board, std::int32_t player, const Move& move) {
    board[move.row][move.col] = player;
    for (const Coord& c : move.flips) board[c.row][c.col] = player;
}

void undo_move(Board& board, std::int32_t player, const Move& move) {
    board[move.row][move.col] = EMPTY;
    // A Move records coordinates and not the codes that stood there, so the value to put back is
    // derived from player.
    const std::int32_t other = opponent(player);
    for (const Coord& c : move.flips) board[c.row][c.col] = other;
}

}  // namespace tavrin
