/*
 * Finds captures by walking rays over the array board, and plays and takes back moves on it in
 * place. The same ray walk decides which discs turn and whether a square is legal, so the move
 * list and the mobility count agree. A generated move carries its flip list, which playing and
 * undoing reuse without another walk, so moves must be undone in reverse order of play.
 */
#include "rules.h"

namespace tavrin::reference {

namespace {

constexpr bool on_board(std::int32_t x, std::int32_t y) { return x >= 0 && x <= 7 && y >= 0 && y <= 7; }

// Walks one direction from (col, row). Returns the length of the run of
// opponent discs when it ends on a disc of the mover, 0 otherwise.
int capture_run(const Board& board, std::int32_t player, std::int32_t col, std::int32_t row, int d) {
    std::int32_t x = col + DX[d];
    std::int32_t y = row + DY[d];
    int run = 0;
    while (on_board(x, y)) {
        const std::int32_t v = board[y][x];
        if (v == EMPTY) return 0;
        // An own disc right next to the start gives 0, as nothing lies between.
        if (v == player) return run;
        // Any code that is neither EMPTY nor the mover's counts as an opponent disc.
        ++run;
        x += DX[d];
        y += DY[d];
    }
    return 0;
}

}  // namespace

std::vector<Coord> collect_flips(const Board& board, std::int32_t player, std::int32_t col, std::int32_t row) {
    std::vector<Coord> flips;
    for (int d = 0; d < 8; ++d) {
        const int run = capture_run(board, player, col, row, d);
        // A run of 2 from column 2 along a row of rising columns turns columns 3 and 4.
        for (int k = 1; k <= run; ++k) flips.push_back({col + k * DX[d], row + k * DY[d]});
    }
    return flips;
}

std::vector<Move> legal_moves(const Board& board, std::int32_t player) {
    std::vector<Move> moves;
    for (std::int32_t row = 0; row < 8; ++row) {
        for (std::int32_t col = 0; col < 8; ++col) {
            if (board[row][col] != EMPTY) continue;
            std::vector<Coord> flips = collect_flips(board, player, col, row);
            if (!flips.empty()) moves.push_back({col, row, std::move(flips)});
        }
    }
    return moves;
}

std::int32_t mobility(const Board& board, std::int32_t player) {
    std::int32_t count = 0;
    for (std::int32_t row = 0; row < 8; ++row) {
        for (std::int32_t col = 0; col < 8; ++col) {
            if (board[row][col] != EMPTY) continue;
            for (int d = 0; d < 8; ++d) {
                if (capture_run(board, player, col, row, d) > 0) {
                    ++count;
                    // One capturing direction makes the square legal; going on could count it
                    // twice.
                    break;
                }
            }
        }
    }
    return count;
}

void apply_move(Board& board, std::int32_t player, const Move& move) {
    board[move.row][move.col] = player;
    for (const Coord& c : move.flips) board[c.row][c.col] = player;
}

void undo_move(Board& board, std::int32_t player, const Move& move) {
    board[move.row][move.col] = EMPTY;
    const std::int32_t other = opponent(player);
    for (const Coord& c : move.flips) board[c.row][c.col] = other;
}

}  // namespace tavrin::reference
