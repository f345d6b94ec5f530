// Static evaluation: square weights, disc difference and mobility, weighted by
// the phase of the game. Black's view: positive favours black.
#pragma once

#include <array>

#include "bitboard.h"
#include "board.h"
#include "move_generation.h"

namespace tavrin {

// Square weights, indexed [row][col]. A corner can never be turned again, so
// it is worth most; the squares touching a corner tend to hand it to the
// opponent, so they cost; edges are harder to turn than the inner squares.
constexpr std::array<std::array<std::int32_t, 8>, 8> SCORES = {{
    {100, -20, 10, 5, 5, 10, -20, 100},
    {-20, -50, -2, -2, -2, -2, -50, -20},
    {10, -2, -1, -1, -1, -1, -2, 10},
    {5, -2, -1, -1, -1, -1, -2, 5},
    {5, -2, -1, -1, -1, -1, -2, 5},
    {10, -2, -1, -1, -1, -1, -2, 10},
    {-20, -50, -2, -2, -2, -2, -50, -20},
    {100, -20, 10, 5, 5, 10, -20, 100},
}};

// A finished game is worth its disc difference pushed this far from zero,
// beyond anything the weighted terms reach, so that any won ending outranks
// any unfinished position and any lost one ranks below it.
constexpr double FINISHED_GAME_OFFSET = 100000.0;

// The side code that names no side to move: evaluate then gives the weighted
// value of the position itself and never scores it as finished.
constexpr std::int32_t NO_SIDE_TO_MOVE = 0;

// How far the game has gone, 0 with the four starting discs (or fewer) to 1
// on a full board. The weights slide with it from position and mobility,
// which decide the opening, to discs, which decide the end.
constexpr double game_phase(std::int32_t discs) {
    const double c = (static_cast<double>(discs) - 4.0) / 60.0;
    return c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
}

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
        const Coord c = coord_of(sq);
        const std::int32_t w = SCORES[c.row][c.col];
        int k = 0;
        while (k < used && classes[k].weight != w) ++k;
        if (k == used) classes[used++] = {w, 0};
        classes[k].squares |= square_bit(sq);
    }
    return classes;
}();

// The same sums with one multiply-and-popcount fewer per class set: every
// square's weight plus one, so the inner squares (weight -1) drop out, and a
// set's sum is sum(weight + 1) - popcount(set). The cornerless list also
// leaves out the corners, for sets that never hold one: the discs a move
// turns always lie strictly between two squares of a line.
struct ShiftedClasses {
    std::array<WeightClass, 6> with_corners;
    std::array<WeightClass, 5> cornerless;
};

constexpr ShiftedClasses SHIFTED_CLASSES = [] {
    ShiftedClasses t{};
    int all = 0, cornerless = 0;
    for (const WeightClass& k : WEIGHT_CLASSES) {
        if (k.weight == -1) continue;
        const WeightClass shifted{k.weight + 1, k.squares};
        t.with_corners[all++] = shifted;
        if (k.weight != SCORES[0][0]) t.cornerless[cornerless++] = shifted;
    }
    return t;
}();

static_assert(SCORES[0][0] == SCORES[0][7] && SCORES[0][0] == SCORES[7][0] && SCORES[0][0] == SCORES[7][7] &&
                  SCORES[0][1] != SCORES[0][0] && SCORES[1][1] != SCORES[0][0] && SCORES[3][3] == -1,
              "the corners' weight is theirs alone, the inner squares' is -1");

// The weighted sum of the squares of a set that holds no corner.
[[gnu::always_inline]] inline std::int32_t cornerless_weight(Bitboard set) {
    std::int32_t w = -std::popcount(set);
    for (const WeightClass& k : SHIFTED_CLASSES.cornerless) w += k.weight * std::popcount(set & k.squares);
    return w;
}

constexpr std::array<std::int32_t, 64> SQUARE_WEIGHT = [] {
    std::array<std::int32_t, 64> t{};
    for (int sq = 0; sq < 64; ++sq) {
        const Coord c = coord_of(sq);
        t[sq] = SCORES[c.row][c.col];
    }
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
    const double d = game_phase(discs);
    return {10.0 - 9.0 * d, (17.0 * d) * d - 2.0, 15.0 - 13.0 * d};
}

constexpr std::array<PhaseWeights, 65> PHASE = [] {
    std::array<PhaseWeights, 65> t{};
    for (int n = 0; n <= 64; ++n) t[n] = phase_weights(n);
    return t;
}();

}  // namespace detail

// Black's positional sum minus white's.
[[gnu::always_inline]] inline std::int32_t positional_difference(const Position& pos) {
    std::int32_t p = std::popcount(pos.white) - std::popcount(pos.black);
    for (const detail::WeightClass& k : detail::SHIFTED_CLASSES.with_corners)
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
    if (player != NO_SIDE_TO_MOVE && (player == BLACK ? mob.black : mob.white) == 0) {
        if (b > w) return static_cast<double>(b - w) + FINISHED_GAME_OFFSET;
        if (b < w) return static_cast<double>(b - w) - FINISHED_GAME_OFFSET;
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
// finished. 1 looks at black's mobility, NO_SIDE_TO_MOVE skips the test, any
// other code looks at white's.
[[gnu::always_inline]] inline double evaluate(const Position& pos, std::int32_t player) {
    return evaluate_parts(std::popcount(pos.black), std::popcount(pos.white), positional_difference(pos),
                          mobility_both(pos), player);
}

double evaluate(const Board& board, std::int32_t player);

}  // namespace tavrin
