// Static evaluation: square weights, disc difference and mobility, weighted by
// the phase of the game. Black's view: positive favours black.
#pragma once

#include <array>

#include "bitboard.h"
#include "board.h"
#include "move_generation.h"

namespace tavrin {

namespace detail {

// SCORES has seven distinct weights. A side's positional sum is the sum over
// them of weight * (its discs on squares of that weight), the same integer as
// the square-by-square sum.
struct WeightClass {
    std::int32_t weight;
    Bitboard squares;
};

constexpr std::array<WeightClass, 7> WEIGHT_CLASSES = [] {
    std::array<WeightClass, 7> classes{};
    int used = 0;
    for (int sq = 0; sq < 64; ++sq) {
        const std::int32_t w = SCORES[sq >> 3][sq & 7];
        int k = 0;
        while (k < used && classes[k].weight != w) ++k;
        if (k == used) classes[used++] = {w, 0};
        classes[k].squares |= square_bit(sq);
    }
    return classes;
}();

constexpr std::array<std::int32_t, 64> SQUARE_WEIGHT = [] {
    std::array<std::int32_t, 64> t{};
    for (int sq = 0; sq < 64; ++sq) t[sq] = SCORES[sq >> 3][sq & 7];
    return t;
}();

// The phase weights depend on the disc total only. Each entry is formed with
// the same double operations in the same order as the formula it replaces;
// constant folding rounds every operation to nearest like the hardware does.
struct PhaseWeights {
    double pos;
    double disc;
    double mob;
};

constexpr PhaseWeights phase_weights(std::int32_t discs) {
    const double c = (static_cast<double>(discs) - 4.0) / 60.0;
    const double d = c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
    return {10.0 - 9.0 * d, (17.0 * d) * d - 2.0, 15.0 - 13.0 * d};
}

constexpr std::array<PhaseWeights, 65> PHASE = [] {
    std::array<PhaseWeights, 65> t{};
    for (int n = 0; n <= 64; ++n) t[n] = phase_weights(n);
    return t;
}();

}  // namespace detail

// Black's positional sum minus white's.
inline std::int32_t positional_difference(const Position& pos) {
    std::int32_t p = 0;
    for (const detail::WeightClass& k : detail::WEIGHT_CLASSES)
        p += k.weight * (std::popcount(pos.black & k.squares) - std::popcount(pos.white & k.squares));
    return p;
}

// The value from the integer parts of a position: b and w discs, positional
// difference p, both mobilities. Every floating operation is a single IEEE
// double operation in a fixed order. Search ties are exact equalities of
// these values, so a fused multiply-add or a regrouping would change which
// moves are reported.
inline double evaluate_parts(std::int32_t b, std::int32_t w, std::int32_t p_int, MobilityPair mob,
                             std::int32_t player) {
    if (player != 0 && (player == BLACK ? mob.black : mob.white) == 0) {
        if (b > w) return static_cast<double>(b - w) + 100000.0;
        if (b < w) return static_cast<double>(b - w) - 100000.0;
        return 0.0;
    }
    const detail::PhaseWeights& ph = detail::PHASE[b + w];
    const double p = static_cast<double>(p_int);
    const double disc = static_cast<double>(b - w);
    const double m = static_cast<double>(mob.black - mob.white);
    const double positional_and_disc = p * ph.pos + ph.disc * disc;
    return positional_and_disc + m * ph.mob;
}

// player is the side to move: when it has no move the position is scored as
// finished. 1 looks at black's mobility, any other nonzero code at white's,
// 0 skips the test.
inline double evaluate(const Position& pos, std::int32_t player) {
    return evaluate_parts(std::popcount(pos.black), std::popcount(pos.white), positional_difference(pos),
                          mobility_both(pos), player);
}

double evaluate(const Board& board, std::int32_t player);

}  // namespace tavrin
