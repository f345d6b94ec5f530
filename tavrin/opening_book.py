"""The opening book that an AI data file holds, looked up: for `tavrin book` and the analysis of games.

The book is a view of the table, not a file of its own: a position is in it
when the table holds it from a search at least N deep (as `tavrin learn`
leaves every position of the games it learnt), and a move is a book move
when it leads from a book position, or from the start, to one. A side that
must pass passes through: the position after the pass is the one looked up.
"""

import os
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from ._core import Analysis

if TYPE_CHECKING:
    from ._core import TableEntry

from .game import Game
from .notation import square_name
from .rules import BLACK, Board, Square, copy_board, legal_moves, opponent, play


@dataclass(frozen=True)
class BookMove:
    """A move into the book: the position it leads to as the file holds it (`value` from
    black's side, as the engine scores, `flag` 'E' exact, 'L' lower or 'U' upper bound, the
    `depth` searched) and the book positions from there on, that one included.

    >>> BookMove((5, 4), 1.5, "E", 12, 3).name
    'f5'
    """

    square: Square
    value: float
    flag: str
    depth: int
    positions: int

    @property
    def name(self) -> str:
        """The move as it is written: 'f5'."""
        return square_name(self.square)


def to_move(board: Board, player: int) -> int | None:
    """Who moves in the position, passes played out; None when the game is over."""
    if legal_moves(board, player):
        return player
    if legal_moves(board, opponent(player)):
        return opponent(player)
    return None


class Book:
    """The positions of an AI data file's table stored at depth `depth` or more."""

    def __init__(self, path: Path, depth: int) -> None:
        """OSError when the file cannot be opened, ValueError when it does not load whole."""
        self.depth = depth
        self._table = Analysis()
        self._table.load(os.fsencode(path))

    def entry(self, board: Board, player: int) -> "TableEntry | None":
        """The book's entry for the position, passes played out; None when it is not in the book."""
        mover = to_move(board, player)
        if mover is None:
            return None
        found = self._table.lookup(board, mover)
        return found if found is not None and found.depth >= self.depth else None

    def _children(self, board: Board, player: int) -> Iterator[tuple[Square, Board, int]]:
        mover = to_move(board, player)
        if mover is None:
            return
        for square in legal_moves(board, mover):
            child = copy_board(board)
            play(child, mover, square)
            yield square, child, opponent(mover)

    def positions_from(self, board: Board, player: int) -> int:
        """The book positions reachable from this one through book positions, this one included
        when it is in the book; each counted once however many lines reach it."""
        if self.entry(board, player) is None:
            return 0
        seen: set[tuple[tuple[int, ...], int]] = set()
        stack = [(board, player)]
        while stack:
            b, p = stack.pop()
            mover = to_move(b, p)
            assert mover is not None
            key = (tuple(c for row in b for c in row), mover)
            if key in seen:
                continue
            seen.add(key)
            for _, child, next_player in self._children(b, mover):
                if self.entry(child, next_player) is not None:
                    stack.append((child, next_player))
        return len(seen)

    def moves(self, board: Board, player: int) -> list[BookMove]:
        """The book moves of the position, best first for the side to move."""
        found = []
        for square, child, next_player in self._children(board, player):
            entry = self.entry(child, next_player)
            if entry is not None:
                found.append(
                    BookMove(square, entry.value, entry.flag, entry.depth, self.positions_from(child, next_player))
                )
        mover = to_move(board, player)
        sign = 1.0 if mover == BLACK else -1.0
        return sorted(found, key=lambda m: -sign * m.value)


def book_moves(path: Path | None, game: Game, depth: int) -> set[int]:
    """The numbers (1 for the first ply) of the game's book moves: those of the line from the
    game's start whose every move so far led to a book position. Empty when the file is missing
    or unreadable: an analysis goes on without the marks."""
    if path is None:
        return set()
    try:
        book = Book(path, depth)
    except (OSError, ValueError):
        return set()
    board = copy_board(game.start_board)
    marked: set[int] = set()
    for number, ply in enumerate(game.plies, 1):
        if ply.move is None:
            continue
        play(board, ply.player, ply.move)
        if book.entry(board, opponent(ply.player)) is None:
            break
        marked.add(number)
    return marked
