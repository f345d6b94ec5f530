// Position keys written out from their definition over the array board,
// without the engine's code: a differential check of keys then compares two
// computations, not one computation with itself.
#pragma once

#include <cstdint>

#include "engine/board.h"
#include "table.h"

namespace tavrin::reference {

// The side-to-move key (black's for player 1, white's for any other code)
// XOR the key of every square: black's disc key where the cell holds 1,
// white's where it holds 2, nothing for any other code.
std::uint64_t root_key(const Board& board, std::int32_t player);

// The key after player's move, from the key before it and the board just
// before and just after the move was played. Every square the move changed
// gains the mover's disc key; a square that held a disc before (the turned
// ones, odd codes included) also loses the other side's. The side to move
// passes to the other side. Like the engine's keys, any player but 1 moves
// with white's keys.
std::uint64_t child_key(std::uint64_t key, std::int32_t player, const Board& before, const Board& after);

}  // namespace tavrin::reference
