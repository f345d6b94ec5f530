// Zobrist keys of positions: the full computation for a root, and the
// incremental update from a parent to the position after one move.
#pragma once

#include <vector>

#include "bitboard.h"
#include "board.h"
#include "zobrist.h"

namespace tavrin {

// Side-to-move key (black's for player 1, white's for any other code), then
// one key per square holding 1 or 2; other codes add nothing.
std::uint64_t root_key(const ZobristKeys& keys, const Board& board, std::int32_t player);

// Key of the position after player's move on (col, row) turning flips, with
// the opponent to move. Equal to root_key of that position whenever the
// board holds only 0, 1 and 2 and player is 1 or 2. Like the keys it reads,
// it treats any player but 1 as white.
std::uint64_t child_key(const ZobristKeys& keys, std::uint64_t key, std::int32_t player, std::int32_t col,
                        std::int32_t row, const std::vector<Coord>& flips);

// The keys folded for the search's incremental update: a turned disc costs
// one XOR instead of two. Build one per search, after the keys are final.
struct ChildKeys {
    std::array<std::uint64_t, 64> placed[2];  // [0] black's disc keys, [1] white's
    std::array<std::uint64_t, 64> turned;     // zob_b[i] ^ zob_w[i]
    std::uint64_t side;                       // zob_player_b ^ zob_player_w
};

ChildKeys child_keys_of(const ZobristKeys& keys);

inline std::uint64_t child_key(const ChildKeys& k, std::uint64_t key, std::int32_t player, int sq, Bitboard flips) {
    key ^= k.placed[player == BLACK ? 0 : 1][sq] ^ k.side;
    for (; flips; flips &= flips - 1) key ^= k.turned[std::countr_zero(flips)];
    return key;
}

}  // namespace tavrin
