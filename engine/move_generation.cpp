/*
 * Sends batch move generation through one function pointer, set during static initialisation to a
 * plain loop over single positions or to a four-lane version.
 */
#include "move_generation.h"

#include "kernels.h"

namespace tavrin {

void legal_moves_both_each_portable(const Position* pos, int n, MovePair* out) {
    for (int i = 0; i < n; ++i) out[i] = legal_moves_both(pos[i]);
}

namespace {

#if TAVRIN_HAVE_V3
// A wrapper with an address for the pointer to hold; the routine inlined into it is compiled under
// this function's target.
TAVRIN_V3_TARGET void legal_moves_both_each_v3(const Position* pos, int n, MovePair* out) {
    legal_moves_both_each_quad(pos, n, out);
}

using EachFn = void (*)(const Position*, int, MovePair*);
// Chosen once at load, as the search's kernels are.
const EachFn LEGAL_MOVES_BOTH_EACH =
    active_kernels() == Kernels::x86_64_v3 ? &legal_moves_both_each_v3 : &legal_moves_both_each_portable;
#else
const auto LEGAL_MOVES_BOTH_EACH = &legal_moves_both_each_portable;
#endif

}  // namespace

void legal_moves_both_each(const Position* pos, int n, MovePair* out) { LEGAL_MOVES_BOTH_EACH(pos, n, out); }

}  // namespace tavrin
