/*
 * Hashes a position by XOR over its 64 squares, either from nothing or by updating a parent's key
 * from the squares that differ; both ways read g_zob, so keys match only while it stays unchanged.
 */
#include "position_key.h"

namespace tavrin::reference {

namespace {

std::uint64_t disc_key(std::int32_t cell, int row, int col) {
    if (cell == BLACK) return g_zob.zob_b[row * 8 + col];
    if (cell == WHITE) return g_zob.zob_w[row * 8 + col];
    return 0;
}

}  // namespace

std::uint64_t root_key(const Board& board, std::int32_t player) {
    std::uint64_t key = player == BLACK ? g_zob.zob_player_b : g_zob.zob_player_w;
    for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 8; ++col) key ^= disc_key(board[row][col], row, col);
    return key;
}

std::uint64_t child_key(std::uint64_t key, std::int32_t player, const Board& before, const Board& after) {
    const std::int32_t mover_keys = player == BLACK ? BLACK : WHITE;
    const std::int32_t other_keys = player == BLACK ? WHITE : BLACK;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            if (before[row][col] == after[row][col]) continue;
            // Each changed square is taken to hold the mover's disc afterwards; a flipped one also
            // has the opponent's key XORed out.
            key ^= disc_key(mover_keys, row, col);
            if (before[row][col] != EMPTY) key ^= disc_key(other_keys, row, col);
        }
    }
    // XORing both side keys cancels the one present and leaves the other, so identical boards
    // still change the side to move.
    return key ^ g_zob.zob_player_b ^ g_zob.zob_player_w;
}

}  // namespace tavrin::reference
