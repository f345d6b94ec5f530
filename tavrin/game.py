"""A game as it is played: a start position, the moves made since (passes included), undo and redo.

Every command that follows a game goes through `Game`, so the turn rules
(a side without a legal move passes, the game ends when neither side can
move) are written once, here."""

import dataclasses
from dataclasses import dataclass, field

from .notation import Move, format_moves, format_position, move_name, side_name
from .rules import (
    BLACK,
    EMPTY,
    Board,
    Square,
    copy_board,
    game_over,
    legal_moves,
    must_pass,
    opponent,
    play,
    start_board,
)


class IllegalMove(ValueError):
    """A move that the rules do not allow in the game's current position."""


@dataclass
class Ply:
    """One move of the game: who made it, where (None for a pass), what it turned,
    and, when an engine chose it, its value (black's view, the final disc margin it expects;
    `exact` when that is a solved result), the seconds spent and the depth it was searched to
    (None when not known): an analysis shallower than that search does not overrule it."""

    player: int
    move: Move
    turned: list[Square] = field(default_factory=list)
    value: float | None = None
    seconds: float | None = None
    exact: bool = False
    depth: int | None = None


class Game:
    def __init__(self, board: Board | None = None, player: int = BLACK) -> None:
        self.start_board = copy_board(board) if board is not None else start_board()
        self.start_player = player
        self.board = copy_board(self.start_board)
        self.player = player
        self.plies: list[Ply] = []
        self._undone: list[Ply] = []

    @classmethod
    def from_moves(cls, moves: list[Move], board: Board | None = None, player: int = BLACK) -> "Game":
        """The game after `moves`; IllegalMove names the first move the rules refuse."""
        game = cls(board, player)
        for move in moves:
            game.play(move)
        return game

    def copy(self) -> "Game":
        """An independent game in the same state: the same start, moves and redo list."""
        twin = Game.__new__(Game)
        twin.start_board = copy_board(self.start_board)
        twin.start_player = self.start_player
        twin.board = copy_board(self.board)
        twin.player = self.player
        twin.plies = [dataclasses.replace(p, turned=list(p.turned)) for p in self.plies]
        twin._undone = [dataclasses.replace(p, turned=list(p.turned)) for p in self._undone]
        return twin

    # The position now.
    def legal_moves(self) -> list[Square]:
        return legal_moves(self.board, self.player)

    def must_pass(self) -> bool:
        return must_pass(self.board, self.player)

    def over(self) -> bool:
        return game_over(self.board)

    def position_line(self) -> str:
        return format_position(self.board, self.player)

    def last(self) -> Ply | None:
        return self.plies[-1] if self.plies else None

    # Changing it.
    def play(
        self,
        move: Move,
        value: float | None = None,
        seconds: float | None = None,
        exact: bool = False,
        depth: int | None = None,
    ) -> Ply:
        """Play a square, or pass (None) when the side to move has no legal move.

        Any other move raises IllegalMove and changes nothing. Playing clears what undo kept for redo."""
        ply = self._apply(move, value, seconds, exact, depth)
        self._undone.clear()
        return ply

    def _apply(
        self, move: Move, value: float | None, seconds: float | None, exact: bool = False, depth: int | None = None
    ) -> Ply:
        number = len(self.plies) + 1
        if move is None:
            if not self.must_pass():
                why = "the game is over" if self.over() else "there is a legal move"
                raise IllegalMove(f"move {number}: {self._side()} cannot pass: {why}")
            turned: list[Square] = []
        else:
            if move not in self.legal_moves():
                raise IllegalMove(f"move {number}: {move_name(move)} is not a legal move for {self._side()}")
            turned = play(self.board, self.player, move)
        ply = Ply(self.player, move, turned, value, seconds, exact, depth)
        self.plies.append(ply)
        self.player = opponent(self.player)
        return ply

    def _side(self) -> str:
        return side_name(self.player)

    def undo(self) -> Ply | None:
        """Take back the last move (None when there is none); redo replays it."""
        if not self.plies:
            return None
        ply = self.plies.pop()
        if ply.move is not None:
            col, row = ply.move
            self.board[row][col] = EMPTY
            for c, r in ply.turned:
                self.board[r][c] = opponent(ply.player)
        self.player = ply.player
        self._undone.append(ply)
        return ply

    def redo(self) -> Ply | None:
        if not self._undone:
            return None
        ply = self._undone.pop()
        return self._apply(ply.move, ply.value, ply.seconds, ply.exact, ply.depth)

    def can_redo(self) -> bool:
        return bool(self._undone)

    def redo_plies(self) -> list[Ply]:
        """The moves that redo would replay, the next one first."""
        return self._undone[::-1]

    def go_to(self, count: int) -> None:
        """Undo or redo until `count` moves of the game are on the board."""
        while len(self.plies) > count and self.undo():
            pass
        while len(self.plies) < count and self.redo():
            pass

    # Looking back.
    def moves(self) -> list[Move]:
        return [p.move for p in self.plies]

    def record(self) -> str:
        return format_moves(self.moves())

    def positions(self) -> list[tuple[Board, int]]:
        """(board, side to move) before the first move, after each move: len(plies) + 1 of them."""
        replay = Game(self.start_board, self.start_player)
        out = [(copy_board(replay.board), replay.player)]
        for ply in self.plies:
            replay._apply(ply.move, None, None)
            out.append((copy_board(replay.board), replay.player))
        return out

    def auto_pass(self) -> bool:
        """Pass for the side to move when it must; True when it did."""
        if self.must_pass():
            self.play(None)
            return True
        return False
