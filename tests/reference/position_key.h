// Zobrist keys of positions: the full computation for a root, and the
// incremental update from a parent to the position after one move.
#pragma once

#include <vector>

#include "table.h"
#include "engine/board.h"

namespace tavrin::reference {

// Side-to-move key (black's for player 1, white's for any other code), then
// one key per square holding 1 or 2; other codes add nothing.
std::uint64_t root_key(const Board& board, std::int32_t player);

// Key of the position after player's move on (col, row) turning flips, with
// the opponent to move. Equal to root_key of that position whenever the
// board holds only 0, 1 and 2 and player is 1 or 2.
std::uint64_t child_key(std::uint64_t key, std::int32_t player, std::int32_t col, std::int32_t row,
                        const std::vector<Coord>& flips);

}  // namespace tavrin::reference
