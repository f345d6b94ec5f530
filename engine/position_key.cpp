/*
 * Builds position keys by XOR, either from a whole board or from the parent's key and one move.
 * XOR undoes itself, so the same operation puts a disc's key in and takes it out.
 */
#include "position_key.h"

namespace tavrin {

std::uint64_t root_key(const ZobristKeys& keys, const Board& board, std::int32_t player) {
    std::uint64_t key = player == BLACK ? keys.zob_player_b : keys.zob_player_w;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const std::int32_t v = board[row][col];
            if (v == BLACK)
                key ^= keys.zob_b[square_of(col, row)];
            else if (v == WHITE)
                key ^= keys.zob_w[square_of(col, row)];
        }
    }
    return key;
}

std::uint64_t child_key(const ZobristKeys& keys, std::uint64_t key, std::int32_t player, std::int32_t col,
                        std::int32_t row, const std::vector<Coord>& flips) {
    const auto& own = player == BLACK ? keys.zob_b : keys.zob_w;
    const auto& other = player == BLACK ? keys.zob_w : keys.zob_b;
    key ^= own[square_of(col, row)];
    for (const Coord& c : flips) {
        const int sq = square_of(c.col, c.row);
        // A turned disc leaves the opponent's set and joins the mover's.
        key ^= other[sq] ^ own[sq];
    }
    // The mover's side key cancels out of the parent's key and the opponent's stays.
    return key ^ keys.zob_player_b ^ keys.zob_player_w;
}

// The turned value is the same whichever colour the disc changes to, so one table serves both
// players.
ChildKeys child_keys_of(const ZobristKeys& keys) {
    ChildKeys k;
    for (int i = 0; i < 64; ++i) {
        k.placed[0][i] = keys.zob_b[i];
        k.placed[1][i] = keys.zob_w[i];
        k.turned[i] = keys.zob_b[i] ^ keys.zob_w[i];
    }
    k.side = keys.zob_player_b ^ keys.zob_player_w;
    return k;
}

}  // namespace tavrin
