#include "evaluation.h"

#include "rules.h"

namespace tavrin {

namespace {

// SCORES has seven distinct weights. The positional sum of one side is the
// sum over them of weight * (discs on squares of that weight), which is the
// same integer as the square-by-square sum.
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

}  // namespace

// Every floating operation below is a single IEEE double operation in a fixed
// order. Search ties are exact equalities of these values, so a fused
// multiply-add or a regrouping would change which moves are reported.
double evaluate(const Position& pos, std::int32_t player) {
    const std::int32_t b = std::popcount(pos.black);
    const std::int32_t w = std::popcount(pos.white);
    const MobilityPair m2 = mobility_both(pos);
    const std::int32_t mb = m2.black;
    const std::int32_t mw = m2.white;

    if (player != 0 && (player == BLACK ? mb : mw) == 0) {
        if (b > w) return static_cast<double>(b - w) + 100000.0;
        if (b < w) return static_cast<double>(b - w) - 100000.0;
        return 0.0;
    }

    std::int32_t p_int = 0;
    for (const WeightClass& k : WEIGHT_CLASSES)
        p_int += k.weight * (std::popcount(pos.black & k.squares) - std::popcount(pos.white & k.squares));

    const PhaseWeights& ph = PHASE[b + w];
    const double p = static_cast<double>(p_int);
    const double disc = static_cast<double>(b - w);
    const double m = static_cast<double>(mb - mw);
    const double positional_and_disc = p * ph.pos + ph.disc * disc;
    return positional_and_disc + m * ph.mob;
}

double evaluate(const Board& board, std::int32_t player) { return evaluate(position_of(board), player); }

}  // namespace tavrin
