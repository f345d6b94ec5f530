#include "position_key.h"

namespace tavrin::reference {

std::uint64_t root_key(const Board& board, std::int32_t player) {
    std::uint64_t key = player == BLACK ? g_zob.zob_player_b : g_zob.zob_player_w;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const std::int32_t v = board[row][col];
            if (v == BLACK) key ^= g_zob.zob_b[8 * row + col];
            else if (v == WHITE) key ^= g_zob.zob_w[8 * row + col];
        }
    }
    return key;
}

std::uint64_t child_key(std::uint64_t key, std::int32_t player, std::int32_t col, std::int32_t row,
                        const std::vector<Coord>& flips) {
    const auto& own = player == BLACK ? g_zob.zob_b : g_zob.zob_w;
    const auto& other = player == BLACK ? g_zob.zob_w : g_zob.zob_b;
    key ^= own[8 * row + col];
    for (const Coord& c : flips) {
        const int sq = 8 * c.row + c.col;
        key ^= other[sq] ^ own[sq];
    }
    return key ^ g_zob.zob_player_b ^ g_zob.zob_player_w;
}

}  // namespace tavrin::reference
