#include "position_key.h"

namespace tavrin {

std::uint64_t root_key(const Board& board, std::int32_t player) {
    std::uint64_t key = player == BLACK ? g_zob_player_b : g_zob_player_w;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const std::int32_t v = board[row][col];
            if (v == BLACK) key ^= g_zob_b[square_of(col, row)];
            else if (v == WHITE) key ^= g_zob_w[square_of(col, row)];
        }
    }
    return key;
}

std::uint64_t child_key(std::uint64_t key, std::int32_t player, std::int32_t col, std::int32_t row,
                        const std::vector<Coord>& flips) {
    const auto& own = player == BLACK ? g_zob_b : g_zob_w;
    const auto& other = player == BLACK ? g_zob_w : g_zob_b;
    key ^= own[square_of(col, row)];
    for (const Coord& c : flips) {
        const int sq = square_of(c.col, c.row);
        key ^= other[sq] ^ own[sq];
    }
    return key ^ g_zob_player_b ^ g_zob_player_w;
}

ChildKeys child_keys_now() {
    ChildKeys k;
    for (int i = 0; i < 64; ++i) {
        k.placed[0][i] = g_zob_b[i];
        k.placed[1][i] = g_zob_w[i];
        k.turned[i] = g_zob_b[i] ^ g_zob_w[i];
    }
    k.side = g_zob_player_b ^ g_zob_player_w;
    return k;
}

}  // namespace tavrin
