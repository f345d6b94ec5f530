// What the search's node functions share: the context a search runs in, the
// probe's answer, the candidates' order, the fold of one searched move and
// the bound flag. Inside
// the engine only: search.cpp holds the node loop on bitboards,
// odd_side_root.cpp the one root that runs on the array board.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "ai_state.h"
#include "bitboard.h"
#include "position_key.h"
#include "search.h"
#include "stop_request.h"

namespace tavrin::detail {

constexpr double INF = std::numeric_limits<double>::infinity();

// A node has at most one move per empty square.
constexpr int MAX_MOVES = 64;

// Stands for "not known yet" where a node may be handed its move squares: no
// legal-move mask has every bit set, since occupied squares are never moves.
constexpr Bitboard MOVES_UNKNOWN = ~Bitboard{0};

// One search: the keys folded for child keys, the state it reads and fills,
// and the stop it polls, or nullptr for a search that cannot be stopped.
struct Searcher {
    ChildKeys keys;
    const ZobristKeys& zob;
    TranspositionTable& tt;
    StopRequest* stop;
};

// Best score first, equal scores in generation order: the one order every
// stable sort produces, since scores are never NaN (evaluate works on
// integers). Without branches, which a comparison of two scores would
// mispredict about half the time: a candidate's place is the count of those
// that precede it, the better ones and the equal ones generated before it.
// That relation is a strict total order, so the places are a permutation.
template <bool Black>
[[gnu::always_inline]] inline void sort_candidates(const double* score, int n, std::uint8_t* order) {
    for (int i = 0; i < n; ++i) {
        const double x = score[i];
        int place = 0;
        for (int j = 0; j < i; ++j) place += Black ? score[j] >= x : score[j] <= x;
        for (int j = i + 1; j < n; ++j) place += Black ? score[j] > x : score[j] < x;
        order[place] = static_cast<std::uint8_t>(i);
    }
}

// sort_candidates on four-lane vectors, for the V3 build: a candidate's
// place is the count of those with a better score plus the count of those
// generated before it with an equal one, four candidates a compare; every
// node takes the same number of blocks for the same count, so no loop bound
// varies with the candidate in hand. The scores are padded to whole blocks
// with a value that is never better (scores are finite), and a pad's index
// is never before a candidate's.
template <bool Black>
[[gnu::always_inline]] inline void sort_candidates_quad(const double* score, int n, std::uint8_t* order) {
    using Quad = double __attribute__((vector_size(32)));
    using Lanes = std::int64_t __attribute__((vector_size(32)));
    constexpr int LANES = 4;
    const int blocks = (n + LANES - 1) / LANES;
    Quad padded[(MAX_MOVES + LANES - 1) / LANES];
    double* flat = reinterpret_cast<double*>(padded);
    for (int i = 0; i < n; ++i) flat[i] = score[i];
    for (int i = n; i < blocks * LANES; ++i) flat[i] = Black ? -INF : INF;
    for (int i = 0; i < n; ++i) {
        const double xi = score[i];
        const Quad x = {xi, xi, xi, xi};
        const auto at = static_cast<std::int64_t>(i);
        const Lanes before_limit = {at, at, at, at};
        Lanes index = {0, 1, 2, 3};
        Lanes counted = {0, 0, 0, 0};
        for (int b = 0; b < blocks; ++b) {
            const Quad sc = padded[b];
            const Lanes better = Black ? sc > x : sc < x;
            const Lanes tie_before = (sc == x) & (index < before_limit);
            counted += better | tie_before;  // each true lane is -1
            index += LANES;
        }
        order[-(counted[0] + counted[1] + counted[2] + counted[3])] = static_cast<std::uint8_t>(i);
    }
}

// Judged against the caller's window, not the one the probe or the loop
// narrowed.
inline std::uint8_t bound_flag(double best, Window caller) {
    if (best <= caller.alpha) return FLAG_UPPER;
    if (best >= caller.beta) return FLAG_LOWER;
    return FLAG_EXACT;  // also for NaN: both comparisons are false
}

// Answers the node from the table when the entry allows it; otherwise
// narrows the working window. Returns true when answered.
inline bool probe_answers(const TranspositionTable& tt, const TTSlot* e, std::int32_t depth, Window caller,
                          Window& work, double& value, std::vector<Coord>* root_moves) {
    if (e == nullptr || tt.depth_of(*e) < depth) return false;
    value = e->value;
    bool answered = e->flag == FLAG_EXACT;
    if (!answered) {
        if (e->flag == FLAG_LOWER && e->value > caller.alpha) work.alpha = e->value;
        if (e->flag == FLAG_UPPER && e->value < caller.beta) work.beta = e->value;
        answered = work.alpha >= work.beta;
    }
    if (answered && root_moves != nullptr) *root_moves = tt.moves_of(*e);
    return answered;
}

// Folds one searched move into the best value, the best-move list and the
// working window; true on a cutoff.
template <bool Black>
bool take_value(double v, std::uint8_t square, double& best, std::uint8_t* best_sq, int& nb, Window& work) {
    if (Black ? v > best : v < best) {
        best = v;
        best_sq[0] = square;
        nb = 1;
    } else if (v == best) {
        best_sq[nb++] = square;
    }
    if constexpr (Black) {
        if (v > work.alpha) work.alpha = v;
    } else {
        if (v < work.beta) work.beta = v;
    }
    return work.alpha >= work.beta;
}

inline void copy_moves(const std::uint8_t* squares, int n, std::vector<Coord>& out) {
    out.resize(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) out[k] = coord_of(squares[k]);
}

// A node below the root with black to move, on bitboards. When s polls and
// was stopped, the value means nothing and nothing was stored for the node.
double search_black_node(const Searcher& s, Position& pos, std::int32_t depth, Window window, std::uint64_t key);

// A root whose side code is neither 1 nor 2. Stopped, it stores nothing and
// its result means nothing.
SearchResult odd_side_root(const Searcher& s, Board& board, std::int32_t player, std::int32_t depth, Window window,
                           std::uint64_t key);

}  // namespace tavrin::detail
