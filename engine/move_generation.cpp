#include "move_generation.h"

namespace tavrin {

void legal_moves_both_each_portable(const Position* pos, int n, MovePair* out) {
    for (int i = 0; i < n; ++i) out[i] = legal_moves_both(pos[i]);
}

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
using BitboardQuad = Bitboard __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void legal_moves_both_each_avx2(const Position* pos, int n, MovePair* out) {
    int i = 0;
    for (; i + 1 < n; i += 2) {
        const Position& a = pos[i];
        const Position& b = pos[i + 1];
        const BitboardQuad own = {a.black, a.white, b.black, b.white};
        const BitboardQuad opp = {a.white | a.odd, a.black | a.odd, b.white | b.odd, b.black | b.odd};
        BitboardQuad moves;
        detail::reach(own, opp, moves);
        const Bitboard empty_a = ~(a.black | a.white | a.odd);
        const Bitboard empty_b = ~(b.black | b.white | b.odd);
        out[i] = {moves[0] & empty_a, moves[1] & empty_a};
        out[i + 1] = {moves[2] & empty_b, moves[3] & empty_b};
    }
    if (i < n) out[i] = legal_moves_both(pos[i]);
}

using EachFn = void (*)(const Position*, int, MovePair*);
// Chosen once at load: the processor either has AVX2 or it has not.
const EachFn LEGAL_MOVES_BOTH_EACH = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &legal_moves_both_each_avx2 : &legal_moves_both_each_portable;
}();
#else
const auto LEGAL_MOVES_BOTH_EACH = &legal_moves_both_each_portable;
#endif

}  // namespace

void legal_moves_both_each(const Position* pos, int n, MovePair* out) { LEGAL_MOVES_BOTH_EACH(pos, n, out); }

}  // namespace tavrin
