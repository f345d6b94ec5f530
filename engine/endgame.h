// The exact endgame solver: perfect play to the end of the game from any
// position, passes included. It answers what the depth-limited search
// cannot near the end: the true final margin, every move that reaches it,
// and a line of play that does.
//
// A position is two disjoint masks, own (the side to move) and opp. Scores
// are final disc margins for the side to move, each empty square of the
// final position going to the side with more discs (a draw leaves them to
// nobody): even numbers from -64 to 64. In win/draw/loss mode a score is
// only its sign, 1, 0 or -1, which is cheaper to prove.
#pragma once

#include <cstdint>
#include <vector>

#include "bitboard.h"
#include "endgame_table.h"
#include "stop_request.h"

namespace tavrin {

enum class EndgameMode : std::uint8_t { EXACT, WIN_LOSS_DRAW };

// A pass in a principal variation.
constexpr int ENDGAME_PASS = -1;

struct EndgameMoveScore {
    int square;  // 8 * row + col
    int score;
};

struct EndgameResult {
    // False when the stop request ended the solve; nothing below is set then.
    bool finished = false;
    int score = 0;
    // Every move with the best score, each proven to reach it, in the order
    // the solve met them; pv starts with the first. Empty when the side to
    // move must pass or the game is over.
    std::vector<int> best;
    // With all_moves: every legal move and its own score, in square order.
    std::vector<EndgameMoveScore> moves;
    // Best play to the end of the game: squares, and ENDGAME_PASS where a
    // side has no move. Each position along it keeps the root's score, seen
    // from its own side to move. In win/draw/loss mode a lost position's
    // moves all keep the loss, and the line takes the first one tried.
    std::vector<int> pv;
    // Positions searched, those of the line's proof included.
    std::uint64_t nodes = 0;
};

// Solves own to move. Uses table for what it learns and finds there (the
// table stays valid, also after a stop); polls stop once a node and returns
// unfinished as soon as it answers true. Allocates only the result.
EndgameResult solve_endgame(Bitboard own, Bitboard opp, EndgameMode mode, bool all_moves, EndgameTable& table,
                            StopRequest& stop);

namespace endgame {
struct Search;
// The solve of one thread on the search's table, in the table's current
// generation: solve_endgame's, and each thread's of a parallel solve.
EndgameResult solve_root(Search& s, Bitboard own, Bitboard opp, EndgameMode mode, bool all_moves);
}  // namespace endgame

}  // namespace tavrin
