/*
 * Converts between the array board and three bitmasks, one square at a time; the masks record
 * where odd codes stand but not which codes they are.
 */
#include "bitboard.h"

namespace tavrin {

Position position_of(const Board& board) {
    Position pos{0, 0, 0};
    for (int sq = 0; sq < 64; ++sq) {
        const Coord c = coord_of(sq);
        const std::int32_t v = board[c.row][c.col];
        if (v == BLACK)
            pos.black |= square_bit(sq);
        else if (v == WHITE)
            pos.white |= square_bit(sq);
        else if (v != EMPTY)
            pos.odd |= square_bit(sq);
    }
    return pos;
}

void store_position(const Position& pos, Board& board) {
    for (int sq = 0; sq < 64; ++sq) {
        const Bitboard bit = square_bit(sq);
        // Skipping leaves the cell untouched, so board must already hold the right code there.
        if (pos.odd & bit) continue;
        const Coord c = coord_of(sq);
        board[c.row][c.col] = (pos.black & bit) ? BLACK : (pos.white & bit) ? WHITE : EMPTY;
    }
}

}  // namespace tavrin
