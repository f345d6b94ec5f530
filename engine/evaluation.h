// Static evaluation: square weights, disc difference and mobility, weighted by
// the phase of the game. Black's view: positive favours black.
#pragma once

#include "bitboard.h"
#include "board.h"

namespace tavrin {

// player is the side to move: when it has no move the position is scored as
// finished. 1 looks at black's mobility, any other nonzero code at white's,
// 0 skips the test.
double evaluate(const Position& pos, std::int32_t player);
double evaluate(const Board& board, std::int32_t player);

}  // namespace tavrin
