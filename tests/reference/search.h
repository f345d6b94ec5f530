// Test-only reference: the literal array implementation the fast engine is
// checked against and measured by. Keep it plain; change it only together
// with the behaviour it pins down.
// Depth-limited two-sided alpha-beta search. Black maximises, white
// minimises; values are black's view and are never negated.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/board.h"

namespace tavrin::reference {

struct MoveCandidate {
    double score;  // evaluate() after the move with the opponent to move; orders only
    std::int32_t col;
    std::int32_t row;
    std::uint64_t key;  // position key after the move, opponent to move
    std::vector<Coord> flips;
};

struct SearchResult {
    double value;
    // Every move that reached value exactly, in the order searched. Empty for
    // a leaf and for a side without a legal move.
    std::vector<Coord> moves;
};

// key must be the position key of board with player to move. The board is
// restored before a normal return. Only depth == 0 is a leaf, so a negative
// depth is the caller's to refuse.
SearchResult minimax(Board& board, std::int32_t player, std::int32_t depth, double alpha, double beta,
                     std::uint64_t key);

}  // namespace tavrin::reference
