"""A plain minimax over the rules library, the oracle of the tests of the engine's decisions.

The static evaluation is tests/reference/evaluation.cpp written out again in Python, literal by
literal and in the same order of IEEE double operations, so its values equal the engine's bit
for bit; the search is minimax with alpha-beta and no table, whose full-window value is the
minimax value itself.  Nothing here comes from the package but the rules."""

import math

from tavrin.rules import BLACK, WHITE, Board, Square, copy_board, legal_moves, opponent, play

# The engine's square weights (engine/evaluation.h SCORES), row by row.
SCORES = (
    (100, -20, 10, 5, 5, 10, -20, 100),
    (-20, -50, -2, -2, -2, -2, -50, -20),
    (10, -2, -1, -1, -1, -1, -2, 10),
    (5, -2, -1, -1, -1, -1, -2, 5),
    (5, -2, -1, -1, -1, -1, -2, 5),
    (10, -2, -1, -1, -1, -1, -2, 10),
    (-20, -50, -2, -2, -2, -2, -50, -20),
    (100, -20, 10, 5, 5, 10, -20, 100),
)
FINISHED = 100000.0


def evaluate(board: Board, player: int) -> float:
    """Black's view. A side to move without a move is scored as a finished game: the disc
    difference pushed FINISHED from zero."""
    b = w = pb = pw = 0
    for row in range(8):
        for col in range(8):
            if board[row][col] == BLACK:
                b += 1
                pb += SCORES[row][col]
            elif board[row][col] == WHITE:
                w += 1
                pw += SCORES[row][col]
    mb, mw = len(legal_moves(board, BLACK)), len(legal_moves(board, WHITE))
    if (mb if player == BLACK else mw) == 0:
        return float(b - w) + FINISHED if b > w else float(b - w) - FINISHED if b < w else 0.0
    c = (float(b + w) - 4.0) / 60.0
    d = 0.0 if c < 0.0 else 1.0 if c > 1.0 else c
    w_pos = 10.0 - 9.0 * d
    w_disc = (17.0 * d) * d - 2.0
    w_mob = 15.0 - 13.0 * d
    positional_and_disc = float(pb - pw) * w_pos + w_disc * float(b - w)
    return positional_and_disc + float(mb - mw) * w_mob


def after(board: Board, player: int, square: Square) -> Board:
    child = copy_board(board)
    play(child, player, square)
    return child


def minimax(board: Board, player: int, depth: int, alpha: float = -math.inf, beta: float = math.inf) -> float:
    """The minimax value (black's view) of `depth` plies with `player` to move; exact within
    (alpha, beta), a bound beyond them."""
    moves = legal_moves(board, player) if depth > 0 else []
    if not moves:
        return evaluate(board, player)
    best = -math.inf if player == BLACK else math.inf
    for square in moves:
        v = minimax(after(board, player, square), opponent(player), depth - 1, alpha, beta)
        if player == BLACK:
            best, alpha = max(best, v), max(alpha, v)
        else:
            best, beta = min(best, v), min(beta, v)
        if alpha >= beta:
            break
    return best


def move_values(board: Board, player: int, depth: int) -> dict[Square, float]:
    """Every legal move's exact minimax value at `depth` (its child searched to depth - 1)."""
    return {m: minimax(after(board, player, m), opponent(player), depth - 1) for m in legal_moves(board, player)}


def best_moves(board: Board, player: int, depth: int) -> tuple[set[Square], float]:
    """The moves of the best minimax value at `depth`, and that value."""
    values = move_values(board, player, depth)
    best = max(values.values()) if player == BLACK else min(values.values())
    return {m for m, v in values.items() if v == best}, best
