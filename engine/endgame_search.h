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

#include "bitboard.h"
#include "endgame_table.h"
#include "move_generation.h"
#include "stop_request.h"

namespace tavrin::endgame {

constexpr int SCORE_MAX = 64;
// Below every score: the value of a node before any move was searched.
constexpr int NO_SCORE = -SCORE_MAX - 2;

constexpr Bitboard CORNERS = 0x8100000000000081ull;

// The positions that the threads of a parallel solve are searching, one
// hash a slot (young brothers wait, as simplified ABDADA does it): a thread
// about to search a move other than a node's first defers it while another
// thread has it in hand, and searches it once the node's other moves are
// done, by when the other's result is likely in the table. A slot may be
// overwritten or cleared early; that costs only some duplicated work, never
// a result, since every move is still searched.
class BusySet {
public:
    static constexpr int BITS = 14;

    static std::uint64_t key(Bitboard own, Bitboard opp) {
        std::uint64_t h = own * 0x9E3779B97F4A7C15ull + (opp ^ (opp >> 31)) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return h | 1;  // 0 marks a free slot
    }
    bool busy(std::uint64_t k) const { return slot(k).load(std::memory_order_relaxed) == k; }
    void enter(std::uint64_t k) { slot(k).store(k, std::memory_order_relaxed); }
    void leave(std::uint64_t k) {
        std::uint64_t held = k;
        slot(k).compare_exchange_strong(held, 0, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t>& slot(std::uint64_t k) { return slots_[k >> (64 - BITS)]; }
    const std::atomic<std::uint64_t>& slot(std::uint64_t k) const { return slots_[k >> (64 - BITS)]; }
    std::array<std::atomic<std::uint64_t>, std::size_t{1} << BITS> slots_{};
};

struct Search {
    EndgameTable& table;
    StopRequest& stop;
    std::uint64_t nodes = 0;
    // Set once the stop request answered true: every node then returns at
    // once with a meaningless value and stores nothing.
    bool aborted = false;
    // Shared by the threads of a parallel solve; none when searching alone,
    // which then searches exactly as it always has.
    BusySet* busy = nullptr;
};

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
