#include "bitboard.h"

namespace tavrin {

Position position_of(const Board& board) {
    Position pos{0, 0, 0};
    for (int sq = 0; sq < 64; ++sq) {
        const std::int32_t v = board[sq >> 3][sq & 7];
        if (v == BLACK) pos.black |= square_bit(sq);
        else if (v == WHITE) pos.white |= square_bit(sq);
        else if (v != EMPTY) pos.odd |= square_bit(sq);
    }
    return pos;
}

void store_position(const Position& pos, Board& board) {
    for (int sq = 0; sq < 64; ++sq) {
        const Bitboard bit = square_bit(sq);
        if (pos.odd & bit) continue;
        board[sq >> 3][sq & 7] = (pos.black & bit) ? BLACK : (pos.white & bit) ? WHITE : EMPTY;
    }
}

}  // namespace tavrin
