#include "stability.h"

namespace tavrin {

namespace {

constexpr Bitboard ROW_0 = 0xFFull;
constexpr Bitboard ROW_7 = ROW_0 << 56;
constexpr Bitboard BORDER = ROW_0 | ROW_7 | COL_0 | COL_7;

// One line axis: a step of SHIFT bits, and the squares that a step towards
// higher bits (LANDS_UP) or lower bits (LANDS_DOWN) may land on without
// wrapping from one row to the next.
struct Axis {
    int shift;
    Bitboard lands_up;
    Bitboard lands_down;
    Bitboard edge;  // squares with no neighbour on one side of this axis
};

constexpr Axis AXES[4] = {
    {1, ~COL_0, ~COL_7, COL_0 | COL_7},
    {8, ~Bitboard{0}, ~Bitboard{0}, ROW_0 | ROW_7},
    {9, ~COL_0, ~COL_7, BORDER},
    {7, ~COL_7, ~COL_0, BORDER},
};

// Every square reached from gen by up to seven steps along the axis, each
// step landing on pro (a fill by doubling).
template <bool Up>
Bitboard fill(Bitboard gen, Bitboard pro, int shift) {
    auto step = [](Bitboard b, int s) { return Up ? b << s : b >> s; };
    gen |= pro & step(gen, shift);
    pro &= step(pro, shift);
    gen |= pro & step(gen, 2 * shift);
    pro &= step(pro, 2 * shift);
    gen |= pro & step(gen, 4 * shift);
    return gen;
}

}  // namespace

Bitboard stable_discs(Bitboard own, Bitboard opp) {
    const Bitboard empty = ~(own | opp);
    // Squares guarded on an axis whatever the counted discs: a full line or
    // the edge.
    Bitboard guarded[4];
    for (int a = 0; a < 4; ++a) {
        const Axis& x = AXES[a];
        const Bitboard open = fill<true>(empty, x.lands_up, x.shift) | fill<false>(empty, x.lands_down, x.shift);
        guarded[a] = ~open | x.edge;
    }
    // The least fixed point, grown from nothing: each round only adds discs.
    Bitboard stable = 0;
    for (;;) {
        Bitboard next = own;
        for (int a = 0; a < 4; ++a) {
            const Axis& x = AXES[a];
            next &= guarded[a] | ((stable << x.shift) & x.lands_up) | ((stable >> x.shift) & x.lands_down);
        }
        if (next == stable) return stable;
        stable = next;
    }
}

}  // namespace tavrin
