// The endgame solver's entry of the private tavrin._core module.
#pragma once

#include <pybind11/pybind11.h>

#include "../engine/endgame.h"
#include "../engine/stop_request.h"

namespace tavrin::module {

// Registers `solve` and `Solution` on the module.
void register_solve(pybind11::module_& m);

// A solve on a table of the pool (never shared by two running solves), for
// the callers in C++; unfinished when stop ended it.
EndgameResult solve_on_pool(Bitboard own, Bitboard opp, EndgameMode mode, bool all_moves, StopRequest& stop,
                            int threads = 1);

}  // namespace tavrin::module
