// The endgame solver's node search, shared by its root (endgame.cpp) and
// its tiers: the last four empty squares (endgame_last_squares.h), a few
// more without the table, and the rest with it (endgame_search.cpp).
//
// Scores are disc margins for the side to move at the end of the game, the
// empty squares going to the winner, so they are even and lie in [-64, 64].
// Every search is fail-soft: a result at or below alpha is an upper bound of
// the score, one at or above beta a lower bound, anything between is exact.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>

#include "bitboard.h"
#include "endgame_table.h"
#include "move_generation.h"
#include "stop_request.h"

namespace tavrin::endgame {

constexpr int SCORE_MAX = 64;
// Below every score: the value of a node before any move was searched.
constexpr int NO_SCORE = -SCORE_MAX - 2;

constexpr Bitboard CORNERS = 0x8100000000000081ull;

// A move of a node, its flips and its place in the node's order.
struct Candidate {
    Bitboard flips;
    int sq;
    int key;  // lower is searched first
};

// A node whose first move is searched and did not cut, its other moves
// offered to the threads of a parallel solve (young brothers wait): each
// thread that joins takes the next move under the node's alpha as it stands,
// and raises it with what it finds. A cut here ends the searches of every
// thread below it: they see `cut` on the chain of split points above them.
// Lives in the crew's fixed pool; the owner, which opened it, waits until
// every thread has left before it takes the result and frees the slot.
struct SplitPoint {
    // Set by the owner under the lock before the point opens, then fixed
    // while any thread works at it.
    Bitboard own = 0;
    Bitboard opp = 0;
    int beta = 0;
    int empties = 0;
    int cut_base = 0;  // the owner's Search::cut_base
    // The split point whose move the owner was searching when it opened this
    // one: a cut there is a cut here.
    const SplitPoint* parent = nullptr;

    std::mutex lock;
    // Under the lock: the node's window and result so far, and its moves.
    int alpha = 0;
    int best = 0;
    int best_move = 0;
    int next = 0;
    int n = 0;
    std::uint64_t nodes = 0;  // the threads' nodes at its moves, for the table's store
    // A move's search ended by a stop, seen perhaps by that thread only: the
    // node's result is no bound, unless it was cut.
    bool incomplete = false;
    Candidate moves[64];
    // Changed under the lock, read without it: the threads at work on a move
    // here, and the empty squares of the node while moves are left to take
    // (0: none, or closed), which idle threads scan the pool for.
    std::atomic<int> workers{0};
    std::atomic<int> joinable{0};
    std::atomic<bool> taken{false};  // the pool's: in use by an owner
    // Read at every node of every thread below: a line of its own.
    alignas(64) std::atomic<bool> cut{false};
};

// Whether sp or a split point above it was cut.
inline bool cut_from(const SplitPoint* sp) {
    for (; sp != nullptr; sp = sp->parent)
        if (sp->cut.load(std::memory_order_relaxed)) return true;
    return false;
}

// What the threads of a young-brothers-wait solve share besides the table: a
// fixed pool of split points, and whether the solve is over.
struct SplitCrew {
    static constexpr int POOL = 128;
    std::array<SplitPoint, POOL> pool;
    std::atomic<int> idle{0};  // threads waiting for a split point to join
    std::atomic<bool> done{false};

    SplitPoint* acquire() {
        for (SplitPoint& sp : pool) {
            bool expected = false;
            if (!sp.taken.load(std::memory_order_relaxed) &&
                sp.taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
                return &sp;
        }
        return nullptr;
    }
    void release(SplitPoint& sp) { sp.taken.store(false, std::memory_order_release); }
};

struct Search {
    EndgameTable& table;
    StopRequest& stop;
    std::uint64_t nodes = 0;
    // Set once the stop request answered true: every node then returns at
    // once with a meaningless value and stores nothing. Set too when a split
    // point above this thread's search was cut, until the thread is back
    // at that split point.
    bool aborted = false;
    // Shared by the threads of a parallel solve; none when searching alone,
    // which then searches exactly as it always has.
    SplitCrew* crew = nullptr;
    // The innermost split point whose move this thread is searching.
    SplitPoint* joined = nullptr;
    // The split points this thread opened and still waits on.
    int splits = 0;
    // Whether the root expects the move it asks about next to be its best
    // (or to reach its threshold): the node where that search begins is then
    // expected to be an all-node, and otherwise a cut node.
    bool top_all = false;
    // A node is expected to cut when cut_base minus its empty squares is
    // even: set by search() from the node it began at and top_all, and taken
    // from the split point's owner by a thread at work there.
    int cut_base = 0;
    std::uint64_t by_empties[65]{};
};

// A helper thread of a young-brothers-wait solve: joins split points until
// the crew is done or the thread's stop answers.
void help(Search& s);

// The score of a finished game: the disc margin, with the empty squares
// counted for the side that has more discs.
inline int final_score(Bitboard own, Bitboard opp) {
    const int own_n = std::popcount(own);
    const int opp_n = std::popcount(opp);
    const int empty_n = 64 - own_n - opp_n;
    const int margin = own_n - opp_n;
    return margin > 0 ? margin + empty_n : margin < 0 ? margin - empty_n : 0;
}

// The square 8 neighbours of each square: a move there needs an opponent disc
// among them.
constexpr std::array<Bitboard, 64> NEIGHBOURS = [] {
    std::array<Bitboard, 64> t{};
    for (int sq = 0; sq < 64; ++sq)
        for (int d = 0; d < 8; ++d) {
            const int x = (sq & 7) + DX[d];
            const int y = (sq >> 3) + DY[d];
            if (x >= 0 && x <= 7 && y >= 0 && y <= 7) t[sq] |= square_bit(square_of(x, y));
        }
    return t;
}();

// The board's 4x4 quarters: the last moves of a game tend to come in pairs
// within one, so the player who moves into a quarter with an odd count of
// empty squares tends to get its last move there.
constexpr int quadrant_of(int sq) { return ((sq >> 5) << 1) | ((sq >> 2) & 1); }

// Which squares are searched first when nothing else tells them apart: the
// corners, then the edges away from the corners, the inner squares, the
// squares next to a corner on the edge, and last the squares diagonal to a
// corner, which tend to give the corner away.
constexpr std::array<std::uint8_t, 64> SQUARE_RANK = [] {
    std::array<std::uint8_t, 64> t{};
    for (int sq = 0; sq < 64; ++sq) {
        const int x = sq & 7;
        const int y = sq >> 3;
        const int ex = x < 4 ? x : 7 - x;  // distance from the nearest edge, per axis
        const int ey = y < 4 ? y : 7 - y;
        int rank = 2;
        if (ex == 0 && ey == 0)
            rank = 0;
        else if (ex == 1 && ey == 1)
            rank = 4;
        else if ((ex == 0 && ey == 1) || (ex == 1 && ey == 0))
            rank = 3;
        else if (ex == 0 || ey == 0)
            rank = 1;
        t[sq] = static_cast<std::uint8_t>(rank);
    }
    return t;
}();

// The empty squares next to any disc of b.
inline Bitboard next_to(Bitboard b, Bitboard empty) {
    const Bitboard row = b | ((b << 1) & ~COL_0) | ((b >> 1) & ~COL_7);
    return (row | (row << 8) | (row >> 8)) & empty;
}

// The order of a node's moves, lowest first, from the position a move leaves
// (child_own to move next). Fastest first: the fewer replies a move leaves,
// corners counted twice, the smaller its tree and the likelier a cutoff;
// more moves of its own next time, and fewer empty squares next to its discs
// (the replies it may get later), come second. Ties go to the better square.
// (Weights tuned on the node counts of standard problems; the quarters'
// parity did not pay here.)
inline int ordering_key(Bitboard child_own, Bitboard child_opp, int sq) {
    const Bitboard empty = ~(child_own | child_opp);
    detail::BitboardPair moves;
    detail::reach(detail::BitboardPair{child_own, child_opp}, detail::BitboardPair{child_opp, child_own}, moves);
    const Bitboard replies = moves[0] & empty;
    const Bitboard own_next = moves[1] & empty;
    return 16 * (std::popcount(replies) + std::popcount(replies & CORNERS)) - 8 * std::popcount(own_next) +
           2 * std::popcount(next_to(child_opp, empty)) + SQUARE_RANK[sq];
}

// The exact score when alpha < beta; a fail-soft bound otherwise. Any
// number of empty squares; own and opp are disjoint.
int search(Search& s, Bitboard own, Bitboard opp, int alpha, int beta);

}  // namespace tavrin::endgame
