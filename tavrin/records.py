"""Game records for programs: a Game (start, moves, players, result, tags) read from and written to
GGF (text, one game a line) and WTHOR (the binary `.wtb` files of the standard collection).

read_games() is a stream: it holds one game at a time, whatever the file's size.
write_games() writes a file whole or not at all: to a temporary file beside it,
renamed over it once complete.  The parsing and the formats themselves are
tavrin.ggf's and tavrin.wthor's, which every command uses."""

import io
import os
import re
import tempfile
from collections.abc import Callable, Iterable, Iterator
from os import PathLike
from pathlib import Path
from typing import IO, Literal

from . import ggf, wthor
from .board import Board
from .game import Game as Played
from .ggf import GameRecord
from .notation import Move, format_position
from .rules import final_margin

__all__ = ["Game", "append_games", "read_games", "write_games"]

type Format = Literal["ggf", "wthor"]
type Source = str | PathLike[str] | IO[str] | IO[bytes]

# RE[+12.000], RE[-4:r], RE[+0]: black's disc margin, optionally how the game ended.
_RESULT = re.compile(r"\s*([+-]?\d+(?:\.\d*)?)\s*(?::.*)?\Z", re.S)


class Game:
    """A recorded game: where it started, its moves (None for a pass), the players and its
    result, with the record's tags (GGF's PB, PW, RE, DT, ..., unknown ones kept).

    A Game is made from a Board (its start position and the moves played on it) or read
    by read_games().  `board(ply)` is the position after the first `ply` moves.

    >>> board = Board()
    >>> for move in ("f5", "d6", "c3"):
    ...     board.push(move)
    >>> game = Game(board, black="Ann", white="Bo")
    >>> game.black, game.white, len(game.moves), game.result
    ('Ann', 'Bo', 3, None)
    >>> game.board(1).legal_moves
    [(5, 3), (3, 5), (5, 5)]
    """

    def __init__(
        self,
        board: Board | None = None,
        *,
        black: str | None = None,
        white: str | None = None,
        tags: dict[str, str] | None = None,
    ) -> None:
        played = board.game() if board is not None else Played()
        # Rebuilt from the moves, so that moves taken back on the board are no part of it;
        # each keeps the score and seconds it was pushed with.
        replay = Played(played.start_board, played.start_player)
        for ply in played.plies:
            replay.play(ply.move, ply.value, ply.seconds, ply.exact)
        self._record = GameRecord(replay, dict(tags or {}))
        if black is not None:
            self._record.tags["PB"] = black
        if white is not None:
            self._record.tags["PW"] = white

    @classmethod
    def played_now(cls, board: Board, black: str, white: str, place: str = "tavrin") -> "Game":
        """The game of `board` as played now by `black` and `white` at `place`: its tags hold
        the place and the date and time (UTC), as the commands record the games they play.

        >>> game = Game.played_now(Board(), "Ann", "Bo")
        >>> game.tags["PC"], game.tags["DT"][4], game.tags["DT"].endswith(".UTC")
        ('tavrin', '.', True)
        """
        return cls(board, tags=ggf.record_tags(black, white, place))

    @classmethod
    def _of(cls, record: GameRecord) -> "Game":
        game = cls.__new__(cls)
        game._record = record
        return game

    @property
    def moves(self) -> list[Move]:
        """The moves from the start position, the first one first (None for a pass)."""
        return self._record.game.moves()

    @property
    def black(self) -> str:
        """Black's name (the PB tag; '' when the record gives none)."""
        return self._record.tags.get("PB", "")

    @property
    def white(self) -> str:
        """White's name (the PW tag; '' when the record gives none)."""
        return self._record.tags.get("PW", "")

    @property
    def tags(self) -> dict[str, str]:
        """The record's tags (a copy), in file order."""
        return dict(self._record.tags)

    @property
    def result(self) -> int | None:
        """The final disc margin from black's side (above 0: black won): a finished game's by
        the standard count, else the record's RE (a game resigned or lost on time), else None.

        >>> Game(Board("X" * 62 + "-- O")).result
        64
        """
        played = self._record.game
        if played.over():
            return final_margin(played.board)
        match = _RESULT.match(self._record.tags.get("RE", ""))
        return round(float(match.group(1))) if match else None

    def start(self) -> Board:
        """The position the game started from."""
        played = self._record.game
        return Board(format_position(played.start_board, played.start_player))

    def board(self, ply: int | None = None) -> Board:
        """The position after the first `ply` moves (None: after them all), as a Board whose
        move stack holds those moves; IndexError when the game has fewer.

        >>> Game(Board()).board().position() == Board().position()
        True
        """
        moves = self.moves
        if ply is None:
            ply = len(moves)
        if type(ply) is not int or not 0 <= ply <= len(moves):
            raise IndexError(f"the game has {len(moves)} moves: ply {ply!r} is not from 0 to {len(moves)}")
        board = self.start()
        for move in moves[:ply]:
            board.push(move)
        return board

    def ggf(self) -> str:
        """The game as one line of GGF.

        >>> Game(Board(), black="Ann").ggf()[:40]
        '(;GM[Othello]PC[tavrin]DT[]PB[Ann]PW[]RE'
        """
        return ggf.format_game(self._record.game, self._record.tags)

    def __repr__(self) -> str:
        return f"<Game {self.black or '?'} - {self.white or '?'}, {len(self.moves)} moves, result {self.result}>"


def _format_of(source: object, given: Format | None, binary: bool | None) -> Format:
    if given is not None:
        if given not in ("ggf", "wthor"):
            raise ValueError(f"a record format is 'ggf' or 'wthor', not {given!r}")
        return given
    if isinstance(source, (str, PathLike)):
        return "wthor" if Path(source).suffix.lower() == ".wtb" else "ggf"
    return "wthor" if binary else "ggf"


def _is_binary(stream: IO[str] | IO[bytes]) -> bool:
    return isinstance(stream, (io.RawIOBase, io.BufferedIOBase)) or "b" in getattr(stream, "mode", "")


def read_games(
    source: Source, format: Format | None = None, on_skip: Callable[[ValueError], None] | None = None
) -> Iterator[Game]:
    """The games of a file, in order, one read at a time: `source` is a path or an open file
    (text for GGF, binary for WTHOR).  The format is `format`, else a path's extension
    (`.wtb`: WTHOR, anything else GGF), else the stream's mode.  A ValueError names the
    first game that cannot be read (its record, or its first illegal move); with `on_skip`,
    such a game is handed to it as that ValueError instead and the reading goes on.  A file
    that is no game file at all raises ValueError either way; OSError when the file cannot
    be opened.

    >>> import io
    >>> text = "(;GM[Othello]PB[Ann]PW[Bo]RE[+64]BO[8 " + "-" * 27 + "O*------*O" + "-" * 27 + " *]B[f5];)"
    >>> [(g.black, g.moves, g.result) for g in read_games(io.StringIO(text))]
    [('Ann', [(5, 4)], 64)]
    >>> skipped = []
    >>> games = list(read_games(io.StringIO(text.replace("f5", "a1") + text), on_skip=skipped.append))
    >>> len(games), [str(err) for err in skipped]
    (1, ['game 1: move 1: a1 is not a legal move for black'])
    """
    if isinstance(source, (str, PathLike)):
        kind = _format_of(source, format, None)
        stream: IO[str] | IO[bytes]
        if kind == "wthor":
            stream = open(source, "rb")
        else:
            stream = open(source, encoding="utf-8", errors="replace")
        with stream:
            yield from _read(stream, kind, on_skip)
        return
    yield from _read(source, _format_of(source, format, _is_binary(source)), on_skip)


def _read(stream: IO[str] | IO[bytes], kind: Format, on_skip: Callable[[ValueError], None] | None) -> Iterator[Game]:
    if kind == "ggf":
        if on_skip is None:
            for record in ggf.read_games(stream):  # type: ignore[arg-type]
                yield Game._of(record)
            return
        number = 0
        for number, text in enumerate(ggf.read_records(stream), 1):  # type: ignore[arg-type]
            try:
                record = ggf.parse_record(number, text)
            except ggf.GGFError as err:
                on_skip(err)
                continue
            yield Game._of(record)
        if not number:  # as ggf.read_games says of a file with no record at all
            raise ggf.GGFError(ggf._NO_GAME)
        return
    header = wthor.read_header(stream)  # type: ignore[arg-type]
    for item in wthor.read_games(stream, header):  # type: ignore[arg-type]
        if isinstance(item, wthor.WthorError):
            if on_skip is None:
                raise item
            on_skip(item)
            continue
        yield Game._of(item)


def write_games(
    target: str | PathLike[str] | IO[str] | IO[bytes], games: Iterable[Game], format: Format | None = None
) -> int:
    """Write `games` to `target`, a path (the file is replaced, whole or not at all) or an open
    file (text for GGF, binary for WTHOR); the format as read_games() decides it.  GGF
    writes one game a line; WTHOR takes games from the standard start only, and a
    ValueError names the first that is not.  Returns the number of games written.

    >>> import io
    >>> out = io.StringIO()
    >>> write_games(out, [Game(Board(), black="Ann")])
    1
    >>> [g.black for g in read_games(io.StringIO(out.getvalue()))]
    ['Ann']
    """
    if isinstance(target, (str, PathLike)):
        kind = _format_of(target, format, None)
    else:
        kind = _format_of(target, format, _is_binary(target))
    records = [game._record for game in games]
    if kind == "wthor":
        data: str | bytes = wthor.write_wtb(records)
    else:
        data = "".join(ggf.format_game(r.game, r.tags) + "\n" for r in records)
    if not isinstance(target, (str, PathLike)):
        target.write(data)  # type: ignore[arg-type]
        return len(records)
    path = Path(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        os.fchmod(fd, 0o644)  # as an ordinary new file, not mkstemp's owner-only mode
        with os.fdopen(fd, "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode("utf-8"))
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    return len(records)


def append_games(path: str | PathLike[str], games: Iterable[Game]) -> int:
    """Add `games` to the GGF file `path`, one line each, making its folder when it has none:
    each line is written whole at once, so that a reader never meets half a game.  OSError
    when the file cannot be written.  Returns the number of games added.

    >>> import tempfile, pathlib
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "games.ggf"
    >>> append_games(path, [Game(Board(), black="Ann")]) + append_games(path, [Game(Board(), black="Bo")])
    2
    >>> [g.black for g in read_games(path)]
    ['Ann', 'Bo']
    """
    count = 0
    for game in games:
        ggf.append_game(Path(path), game._record.game, game._record.tags)
        count += 1
    return count
