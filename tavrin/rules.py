"""Reversi rules on the engine's board: legal moves, flips, passes, game end and score.

A board is 8 rows of 8 cells, indexed board[row][col], holding EMPTY, BLACK or
WHITE; a square is a (col, row) pair, the engine's order.  Every command of
the game program and the tests go through these functions, so the program
never trusts the engine to tell it what is legal.
"""

EMPTY, BLACK, WHITE = 0, 1, 2
SIZE = 8

type Board = list[list[int]]
type Square = tuple[int, int]

# Column and row steps of the eight directions.
_DIRECTIONS = ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1))


def opponent(player: int) -> int:
    return WHITE if player == BLACK else BLACK


def start_board() -> Board:
    board = [[EMPTY] * SIZE for _ in range(SIZE)]
    board[3][3] = board[4][4] = WHITE
    board[3][4] = board[4][3] = BLACK
    return board


def copy_board(board: Board) -> Board:
    return [row[:] for row in board]


def flips(board: Board, player: int, square: Square) -> list[Square]:
    """The discs that `player` turns by playing on `square`; empty when the move is illegal."""
    col, row = square
    if board[row][col] != EMPTY:
        return []
    other = opponent(player)
    turned: list[Square] = []
    for dc, dr in _DIRECTIONS:
        run: list[Square] = []
        c, r = col + dc, row + dr
        while 0 <= c < SIZE and 0 <= r < SIZE and board[r][c] == other:
            run.append((c, r))
            c, r = c + dc, r + dr
        if run and 0 <= c < SIZE and 0 <= r < SIZE and board[r][c] == player:
            turned.extend(run)
    return turned


def legal_moves(board: Board, player: int) -> list[Square]:
    """The squares `player` may play, row by row from row 0, as the engine lists them."""
    return [(c, r) for r in range(SIZE) for c in range(SIZE) if flips(board, player, (c, r))]


def play(board: Board, player: int, square: Square) -> list[Square]:
    """Play a legal move in place and return the turned discs; an illegal move raises ValueError."""
    turned = flips(board, player, square)
    if not turned:
        raise ValueError(f"{square} is not a legal move")
    col, row = square
    board[row][col] = player
    for c, r in turned:
        board[r][c] = player
    return turned


def next_to_move(board: Board, just_moved: int) -> int | None:
    """Who moves after `just_moved` (or after a pass by them): the opponent, the same side
    again when the opponent must pass, or None when neither side can move and the game is over."""
    for player in (opponent(just_moved), just_moved):
        if legal_moves(board, player):
            return player
    return None


def game_over(board: Board) -> bool:
    return not legal_moves(board, BLACK) and not legal_moves(board, WHITE)


def score(board: Board) -> tuple[int, int]:
    """Disc counts (black, white)."""
    cells = [v for row in board for v in row]
    return cells.count(BLACK), cells.count(WHITE)


def disc_difference(board: Board) -> int:
    """Black's discs minus white's: the result of a finished game from black's side."""
    black, white = score(board)
    return black - white


def final_margin(board: Board) -> int:
    """A finished game's result from black's side by the standard count: the disc
    difference, with the empty squares given to the side with more discs."""
    difference = disc_difference(board)
    left = empties(board)
    return difference + left if difference > 0 else difference - left if difference < 0 else 0


def winner(board: Board) -> int | None:
    """The side with more discs, or None for equal counts (a draw once the game is over)."""
    difference = disc_difference(board)
    return BLACK if difference > 0 else WHITE if difference < 0 else None


def must_pass(board: Board, player: int) -> bool:
    """`player` has no legal move but the opponent has one: the turn passes."""
    return not legal_moves(board, player) and bool(legal_moves(board, opponent(player)))


def empties(board: Board) -> int:
    return sum(row[:SIZE].count(EMPTY) for row in board[:SIZE])
