// The process's AI data: the one AiState that _tavrin's init, save and
// minimax_moves and tavrin._core's searches all work on. It lives in the
// shared core library that every extension module of the package links, so
// what one module's searches store the others find, and _tavrin.save writes
// it. Constructed with all keys zero and an empty table when that library is
// loaded; destroyed with it.
#pragma once

#include <mutex>

#include "ai_state.h"

namespace tavrin {

AiState& process_ai();

// Held by every call that uses process_ai() without the interpreter lock
// (the stoppable searches), so that two of them never overlap. _tavrin's
// functions do not take it: they keep the interpreter lock from start to end,
// and the game program never calls them while a stoppable search runs.
// Timed, so that a call waiting for it can still be stopped.
std::timed_mutex& process_ai_mutex();

}  // namespace tavrin
