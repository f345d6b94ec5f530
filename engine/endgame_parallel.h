// The exact endgame solver on several threads, young brothers wait: one
// thread runs the solve of endgame.cpp, and at every node from a few empty
// squares up whose first move is searched and did not cut, the node's other
// moves are offered to the idle threads, which join and search them under
// the node's alpha as it rises (endgame_search.h, SplitPoint). A cut there
// ends the searches of the threads below it; an owner waiting for its
// helpers helps them. All threads share one table. The score and the set of
// best moves are those of a solve on one thread, since every bound found is
// a true one whoever proved it and the root's questions are the same; node
// counts, the order of the best moves and the line chosen may differ from
// run to run.
#pragma once

#include "endgame.h"

namespace tavrin {

// The threads a machine offers this process (at least 1).
int endgame_thread_count();

// As solve_endgame on `threads` threads (1 or fewer: solve_endgame itself,
// node for node). The calling thread only watches: it polls `stop` (its
// deadline, its flag and its hook, which may run signal handlers) every
// millisecond and ends all threads when it fires, each within a few
// thousand nodes. The table is shared for the solve and left valid and
// unshared after it, a stopped one too. nodes counts every thread's.
EndgameResult solve_endgame(Bitboard own, Bitboard opp, EndgameMode mode, bool all_moves, EndgameTable& table,
                            StopRequest& stop, int threads);

// The fail-soft value of a search of own to move within (alpha, beta), on
// `threads` threads as above: the exact score when strictly between, an
// upper bound of it at or below alpha, a lower bound at or above beta. Only
// score, finished and nodes are set. A null window (v - 1, v + 1) around an
// even v tells whether the score is below v, v, or above it: the proofs a
// root split hands out, one move's child each.
EndgameResult solve_endgame_window(Bitboard own, Bitboard opp, int alpha, int beta, EndgameTable& table,
                                   StopRequest& stop, int threads);

}  // namespace tavrin
