// Stable discs: discs that no sequence of moves can ever turn. The endgame
// solver bounds a score with them: the opponent ends with at least its
// stable discs, so the side to move can score at most 64 - 2 * that many.
#pragma once

#include "bitboard.h"

namespace tavrin {

// A subset of own's stable discs (all of them in most positions): a disc
// counts when, along each of the four lines through it, the line is full,
// or the disc sits on the board's edge across that line, or a neighbour on
// that line is itself one of own's counted discs. Any of those blocks a
// capture along the line for good, since a capture needs an empty square
// and an opposing disc on the two sides of an unbroken run.
Bitboard stable_discs(Bitboard own, Bitboard opp);

}  // namespace tavrin
