"""The public board: a Reversi position with the moves that led to it, for programs that play.

A Board wraps the game program's tavrin.game.Game, so the rules (a side with
no legal move passes, the game ends when neither side can move, the result
by the standard count) are the ones every command follows.  Squares are
(col, row) pairs, (2, 3) being "c4"; a move is a square, a square's name
("c4") or, for a pass, None or "pass"."""

from dataclasses import dataclass
from typing import TYPE_CHECKING

from . import notation
from .display import draw_board, result_line
from .game import Game, IllegalMove
from .notation import Move, format_position, parse_move, parse_position, side_name
from .rules import BLACK, EMPTY, SIZE, WHITE, Square, final_margin
from .values import outcome as outcome_text

if TYPE_CHECKING:
    from .score import Score

__all__ = ["Board", "IllegalMove", "Outcome", "parse_square", "square_name"]


@dataclass(frozen=True)
class Outcome:
    """How a finished game ended: the `winner` (tavrin.BLACK, tavrin.WHITE, or None for a
    draw) and the `margin` it won by, by the standard count (the empty squares go to the
    winner).

    >>> Outcome(winner=BLACK, margin=4)
    Outcome(winner=1, margin=4)
    >>> str(Outcome(winner=None, margin=0))
    'draw'
    """

    winner: int | None
    margin: int

    def black(self) -> int:
        """The margin from black's side: above 0 when black won."""
        return self.margin if self.winner == BLACK else -self.margin

    def __str__(self) -> str:
        return outcome_text(self.black())


def square_name(square: Square) -> str:
    """The name of a square (col, row): columns a-h, rows 1-8.

    >>> square_name((2, 3))
    'c4'
    """
    move = _as_move(square)
    if move is None or isinstance(square, str):
        raise ValueError(f"{square!r} is not a square: give a pair (col, row) from (0, 0) to (7, 7)")
    return notation.square_name(move)


def parse_square(name: str) -> Square:
    """The square (col, row) of a name such as 'c4' (either case); ValueError otherwise.

    >>> parse_square("F5")
    (5, 4)
    """
    return notation.parse_square(name)


def _as_move(move: object) -> Move:
    """A move in one of the forms push() takes, as the game's Move; ValueError otherwise."""
    if move is None:
        return None
    if isinstance(move, str):
        return parse_move(move)
    if isinstance(move, tuple) and len(move) == 2 and all(type(v) is int and 0 <= v < SIZE for v in move):
        return (move[0], move[1])
    raise ValueError(
        f"{move!r} is not a move: give a square (col, row) from (0, 0) to (7, 7), "
        "a name such as 'c4', or None or 'pass' for a pass"
    )


class Board:
    """A position and the moves played since it was set up.

    `Board()` is the start position with black to move; `Board(line)` any position
    given as a position line (64 cells X, O or - from a1 to h8, then the side to
    move).  A ValueError says what is wrong with a line.

    >>> board = Board()
    >>> board.turn == BLACK, board.legal_moves
    (True, [(3, 2), (2, 3), (5, 4), (4, 5)])
    >>> board.push("f5")
    >>> board.turn == WHITE, board.move_stack
    (True, [(5, 4)])
    >>> board.pop()
    (5, 4)
    >>> board == Board()
    True
    """

    def __init__(self, position: str | None = None) -> None:
        if position is None:
            self._game = Game()
        else:
            cells, player = parse_position(position)
            self._game = Game(cells, player)

    @classmethod
    def _of(cls, game: Game) -> "Board":
        board = cls.__new__(cls)
        board._game = game
        return board

    # The position.
    @property
    def turn(self) -> int:
        """The side to move: tavrin.BLACK or tavrin.WHITE (after the game's end, the side
        that would move next)."""
        return self._game.player

    @property
    def legal_moves(self) -> list[Square]:
        """The squares the side to move may play, row by row from a1; empty when it must
        pass or the game is over.

        >>> Board("-" * 27 + "OX" + "-" * 6 + "XO" + "-" * 27 + " O").legal_moves
        [(4, 2), (5, 3), (2, 4), (3, 5)]
        """
        return self._game.legal_moves()

    def must_pass(self) -> bool:
        """The side to move has no legal move and the other side has one: its move is a pass."""
        return self._game.must_pass()

    def is_game_over(self) -> bool:
        """Neither side can move.

        >>> Board("X" * 64 + " O").is_game_over()
        True
        """
        return self._game.over()

    def outcome(self) -> Outcome | None:
        """The result once the game is over (None before), by the standard count.

        >>> Board("X" * 62 + "-- O").outcome()
        Outcome(winner=1, margin=64)
        """
        if not self._game.over():
            return None
        margin = final_margin(self._game.board)
        return Outcome(BLACK if margin > 0 else WHITE if margin < 0 else None, abs(margin))

    def discs(self) -> tuple[int, int]:
        """The discs on the board: (black, white).

        >>> Board().discs()
        (2, 2)
        """
        cells = [v for row in self._game.board for v in row]
        return cells.count(BLACK), cells.count(WHITE)

    @property
    def empties(self) -> int:
        """The empty squares on the board.

        >>> Board().empties, Board("X" * 62 + "-- O").empties
        (60, 2)
        """
        return sum(row.count(EMPTY) for row in self._game.board)

    def cell(self, square: Square | str) -> int:
        """What is on `square`: tavrin.BLACK, tavrin.WHITE or tavrin.EMPTY.

        >>> Board().cell((3, 3)) == WHITE
        True
        """
        move = _as_move(square)
        if move is None:
            raise ValueError("a pass is no square: give a square (col, row) or a name such as 'c4'")
        col, row = move
        return self._game.board[row][col]

    @property
    def move_stack(self) -> list[Move]:
        """The moves played since the board was set up, the first one first (None for a pass)."""
        return self._game.moves()

    def position(self) -> str:
        """The position line of the position now (which a Board takes back).

        >>> Board().position()
        '---------------------------OX------XO--------------------------- X'
        """
        return format_position(self._game.board, self._game.player)

    def start_position(self) -> str:
        """The position line the board was set up with, before its moves."""
        return format_position(self._game.start_board, self._game.start_player)

    # Changing it.
    def push(self, move: Square | str | None, score: "Score | None" = None, seconds: float | None = None) -> None:
        """Play `move` for the side to move: a square (col, row), its name ('f5'), or None or
        'pass' for a pass, which is legal only when the side must pass.  Any other move raises
        IllegalMove (a ValueError) saying why, and changes nothing.  An engine's move may
        carry its `score` and the `seconds` it took, which a game record of the board
        (tavrin.Game) writes beside the move, as GGF does: B[f5/1.50/0.250].

        >>> board = Board()
        >>> board.push("a1")
        Traceback (most recent call last):
        ...
        tavrin.game.IllegalMove: move 1: a1 is not a legal move for black
        """
        value = None if score is None else score.black()
        self._game.play(_as_move(move), value, seconds, score is not None and score.exact)

    def pop(self) -> Move:
        """Take back the last move and return it (None for a pass); IndexError when no move
        has been played since the board was set up."""
        ply = self._game.undo()
        if ply is None:
            raise IndexError("there is no move to take back: the board is as it was set up")
        return ply.move

    def copy(self) -> "Board":
        """An independent board with the same position and moves.

        >>> board = Board()
        >>> twin = board.copy()
        >>> twin.push("f5")
        >>> board.move_stack, twin.move_stack
        ([], [(5, 4)])
        """
        return Board._of(self._game.copy())

    def game(self) -> Game:
        """A copy of the board as the game program's Game (start, moves and all)."""
        return self._game.copy()

    # Text.
    def draw(self, marks: bool = True, last: bool = True, colour: bool = False) -> str:
        """The board drawn as the commands draw it, without the line under it that str() adds:
        X black, O white, with `marks` * on each legal move, with `last` the last move in
        brackets and the discs it turned in lower case, and with `colour` in ANSI colours.

        >>> print(Board().draw(marks=False).splitlines()[4])
          4 . . . O X . . . 4
        """
        played = self._game.last() if last else None
        return draw_board(
            self._game.board,
            self.legal_moves if marks else (),
            played.move if played is not None else None,
            played.turned if played is not None else (),
            colour,
        )

    def result_line(self) -> str:
        """The discs on the board and the result by the standard count (empty squares to the
        winner), as the commands end a game.

        >>> Board("X" * 60 + "O--- X").result_line()
        'Final score: black 60, white 1 (3 empty to the winner): black wins by 62'
        """
        return result_line(self._game.board)

    def __str__(self) -> str:
        """The board drawn as the commands draw it: X black, O white, * a legal move, the last
        move in brackets and the discs it turned in lower case, then the side to move or the
        result."""
        last = self._game.last()
        move = last.move if last is not None else None
        turned = last.turned if last is not None else []
        drawn = draw_board(self._game.board, self.legal_moves, move, turned)
        result = self.outcome()
        said = f"game over: {result}" if result is not None else f"{side_name(self.turn)} to move"
        return f"{drawn}\n    {said}"

    def __repr__(self) -> str:
        return f"Board({self.position()!r})"

    def __eq__(self, other: object) -> bool:
        """Boards are equal when their positions and sides to move are, whatever led there."""
        if not isinstance(other, Board):
            return NotImplemented
        return self.position() == other.position()

    __hash__ = None  # type: ignore[assignment]  # a board changes, so it cannot be a key
