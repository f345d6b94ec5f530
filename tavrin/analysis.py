"""Values that compare moves: every move searched at one depth, on a table of its own.

The learnt table answers a probe from any entry at least as deep as asked, so
two moves valued on it may get values of different depths, one from an old
deep search and its neighbour from a fresh shallow one; and what it answers
changes with what earlier games left there.  An Analyst searches with the
module's search on `tavrin._core.Analysis`, AI data of its own that is
emptied before each position it values and is never saved: every move of a
position is valued by a search of the same depth and parity, the values are
the same whatever the learnt table holds, and moves that are equal by
symmetry get equal values.  The learnt table is neither read nor changed."""

import math

from . import _core
from ._core import Stop
from .estimate import Estimate, finished, passed, searched
from .notation import Move
from .rules import Board, Square, copy_board, game_over, legal_moves, must_pass, opponent, play


def _after(board: Board, player: int, square: Square) -> Board:
    child = copy_board(board)
    play(child, player, square)
    return child


class Analyst:
    """Searches on a short-lived AI state of its own.  One analysis (a hint, a position, a
    whole game) uses one Analyst; each position it values starts from an empty table."""

    def __init__(self) -> None:
        self._analysis = _core.Analysis()
        # Positions its searches visited, over its life: a caller reads the difference across
        # what it asked for.
        self.nodes = 0

    def clear(self) -> None:
        """Empty the table: the next values read as those of a fresh analysis."""
        self._analysis.clear()

    def _search(self, board: Board, player: int, depth: int, stop: Stop | None) -> tuple[list[Square], float]:
        result = self._analysis.search(board, player, depth, -math.inf, math.inf, stop)
        self.nodes += result.nodes
        return result.moves, result.val

    def _value(self, board: Board, player: int, depth: int, stop: Stop | None) -> Estimate:
        """The position's value with `player` to move, searched to `depth`: a finished game's
        result when it is over, the opponent's search one ply less when `player` must pass."""
        if game_over(board):
            return finished(board)
        if depth > 0 and must_pass(board, player):
            player, depth = passed(board, player, depth)
        return searched(self._search(board, player, depth, stop)[1], board, player, depth)

    def position_value(self, board: Board, player: int, depth: int, stop: Stop | None = None) -> Estimate:
        """The value of the position, searched to `depth` on an empty table."""
        self._analysis.clear()
        return self._value(board, player, depth, stop)

    def move_values(
        self, board: Board, player: int, depth: int, stop: Stop | None = None
    ) -> list[tuple[Square, Estimate]]:
        """Every legal move of `player` with its value at `depth` (a search of the position after
        it to depth - 1), best first for `player`; ties in the rules' order.  A move's value
        reads as its position's would at `depth` (the calibration of move values): the best
        move's estimate is the position's, as position_value() gives it."""
        self._analysis.clear()
        values = [(m, self.move_value(board, player, m, depth, stop)) for m in legal_moves(board, player)]
        sign = 1.0 if player == 1 else -1.0
        return sorted(values, key=lambda mv: -sign * mv[1].raw)

    def move_value(self, board: Board, player: int, square: Square, depth: int, stop: Stop | None = None) -> Estimate:
        """The value of one move at `depth`, as move_values() gives it, on the table as it is."""
        child = _after(board, player, square)
        if game_over(child):
            return finished(child)
        searcher, below = opponent(player), depth - 1
        if below > 0 and must_pass(child, searcher):
            searcher, below = passed(child, searcher, below)
        return searched(self._search(child, searcher, below, stop)[1], board, player, depth)

    def expected_line(self, board: Board, player: int, first: Square, depth: int) -> list[Move]:
        """`first`, then the moves this analysis holds as best for the positions after it, while
        they are legal, `depth` plies in all; passes are written in and take a ply.  Asked right
        after move_values of the same position, so that its table holds the searches' results."""
        board = _after(board, player, first)
        player = opponent(player)
        line: list[Move] = [first]
        while len(line) < depth:
            if not legal_moves(board, player):
                if not legal_moves(board, opponent(player)):
                    break
                line.append(None)
                player = opponent(player)
                continue
            moves, _ = self._search(board, player, depth - len(line), None)
            if not moves or moves[0] not in legal_moves(board, player):
                break
            play(board, player, moves[0])
            line.append(moves[0])
            player = opponent(player)
        return line
