// The rules on the 8x8 array board, for callers that hold one and want flip
// lists in the rule's order: the odd-side root of the search and the tests.
// They run on the bitboard kernels of flips.h and move_generation.h. player
// may be any code: the mover's discs are the cells holding it (none for 0),
// its opponents every other non-empty cell.
#pragma once

#include <cstdint>
#include <vector>

#include "board.h"

namespace tavrin {

struct Move {
    std::int32_t col;
    std::int32_t row;
    // Turned discs: capturing runs in direction order, each nearest first.
    std::vector<Coord> flips;
};

// The caller guarantees that (col, row) is empty.
std::vector<Coord> collect_flips(const Board& board, std::int32_t player, std::int32_t col, std::int32_t row);

// Row-major generation order; the board is left unchanged.
std::vector<Move> legal_moves(const Board& board, std::int32_t player);

// Number of squares legal_moves would list, without building flip lists.
std::int32_t mobility(const Board& board, std::int32_t player);

void apply_move(Board& board, std::int32_t player, const Move& move);
// Takes the same player as the apply_move it reverses. Turned cells receive
// the opponent's code, whatever they held before the move.
void undo_move(Board& board, std::int32_t player, const Move& move);

}  // namespace tavrin
