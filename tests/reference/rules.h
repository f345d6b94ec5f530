// The capture rule, move generation, mobility, and playing a move in place.
#pragma once

#include <vector>

#include "engine/board.h"

namespace tavrin::reference {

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

}  // namespace tavrin::reference
