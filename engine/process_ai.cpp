#include "process_ai.h"

namespace tavrin {

namespace {

// Namespace scope, not function-local: built when the library is loaded, as
// an empty table with zero keys, before any module's initialisation runs.
AiState g_process_ai;
std::timed_mutex g_process_ai_mutex;

}  // namespace

AiState& process_ai() { return g_process_ai; }

std::timed_mutex& process_ai_mutex() { return g_process_ai_mutex; }

}  // namespace tavrin
