// A short look-ahead that orders the solver's moves far from the end of the
// game. There the fastest-first key (fewest replies) picks the move with the
// smallest tree, but says little about which move holds the score, and a
// node that tries a losing move first searches a large tree for nothing.
// A full-width search a few plies deep over square weights and mobility is
// a better guess at the best move, and from 18 empty squares on it costs
// far less than the subtree it orders.
//
// Values are integers, so the order is the same on every build.
#pragma once

#include <algorithm>

#include "bitboard.h"
#include "stop_request.h"

namespace tavrin::endgame {

// From this many empty squares on, a node orders its moves by the look-ahead.
constexpr int LOOKAHEAD_MIN = 18;

// The look-ahead's plies below a move at a node of that many empty squares:
// three at LOOKAHEAD_MIN, one more every three squares, five from 24 on.
// A sixth ply cost up to a quarter of a second a node at 27 to 30 squares,
// with no node count measured to justify it (bench/NOTES.md has the figures).
constexpr int lookahead_depth(int empties) { return std::clamp((empties - 6) / 3, 1, 6) - 1; }

// The look-ahead's value of a position for own to move, searched depth plies
// deep: larger is better for own. A finished game is worth its final margin
// scaled beyond any static value. Polls stop once a position and unwinds at
// once with a meaningless value when it answers true.
int lookahead_value(Bitboard own, Bitboard opp, int depth, StopRequest& stop);

}  // namespace tavrin::endgame
