"""AI data files as files: what one holds, pruning, merging, a new file under another's keys,
and the opening book that its table holds.

An AI data file is what tavrin.Engine(path) loads and saves: the positions its searches
learnt, each with its depth, value and flag (exact, lower or upper bound), under the
keys that the file draws for its positions.  The functions here stream the file itself
and never touch an engine's table, so they take seconds on files of millions of entries
and may run beside a game that uses the same file: one that writes takes the file's
lock, as the game's saves do, and replaces the file atomically.  Ctrl-C or SIGTERM ends
any of them at once and leaves every file as it was.  A file that is not a valid AI data
file raises AiFileError; one that cannot be read or written, OSError.

What info(), prune() and merge() answer (FileInfo, PruneReport and MergeReport) are the
engine's own records, of read-only properties:

- FileInfo: file_bytes, keys_drawn, records, entries, by_depth, by_flag, by_move_count,
  invalid_values, moves_off_board, invalid;
- PruneReport: records_before, entries_before, entries_after, bytes_before, bytes_after,
  rewritten, split_depth;
- MergeReport: records_in, entries_out, bytes_out, other_keys, merged_out, written.

>>> import tempfile, pathlib, tavrin
>>> path = pathlib.Path(tempfile.mkdtemp()) / "ai.bin"
>>> with tavrin.Engine(path) as engine:
...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=4, solve=0))
>>> found = info(path)
>>> found.entries > 0 and found.keys_drawn and sum(found.by_depth.values()) == found.entries
True
"""

import os
from collections.abc import Sequence
from os import PathLike
from pathlib import Path

from . import _core, opening_book
from ._core import FileInfo, MergeReport, PruneReport
from .ai_data import default_ai_data_path
from .board import Board
from .opening_book import BookMove
from .worth import worth_lines

__all__ = [
    "AiFileError",
    "Book",
    "BookMove",
    "FileInfo",
    "MergeReport",
    "PruneReport",
    "default_path",
    "info",
    "merge",
    "new",
    "prune",
    "worth",
]

type PathArg = str | PathLike[str]


class AiFileError(ValueError):
    """A file that is not a valid AI data file: `message` says why, `path` names it as it was
    given.

    >>> str(AiFileError("not an AI data file", "x.bin"))
    'x.bin: not an AI data file'
    """

    def __init__(self, message: str, path: str) -> None:
        super().__init__(f"{path}: {message}")
        self.message = message
        self.path = path


def default_path() -> Path:
    """The file that the commands use when none is given: $XDG_DATA_HOME/tavrin/ai_data.bin, or
    ~/.local/share/tavrin/ai_data.bin.

    >>> default_path().name
    'ai_data.bin'
    """
    return default_ai_data_path()


def worth(found: FileInfo) -> list[str]:
    """Lines that say what a file's entries (info()'s FileInfo) are worth to a later run: by
    band of depths, the search time they spare, then the whole file's against the time it
    takes to load.

    >>> import pathlib, tempfile, tavrin
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "ai.bin"
    >>> with tavrin.Engine(path) as engine:
    ...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=3, solve=0))
    >>> worth(info(path))[0]
    'worth, as the search a later run would spend to find the entries again:'
    """
    return worth_lines(found.by_depth)


def _fs(path: PathArg) -> bytes:
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError(f"{os.fsdecode(raw)!r}: a path cannot hold a zero character")
    return raw


def _format_error(err: _core.FormatError) -> AiFileError:
    message, path = err.args
    return AiFileError(message, os.fsdecode(path))


def info(path: PathArg) -> FileInfo:
    """What the file holds.

    >>> import tempfile, pathlib
    >>> junk = pathlib.Path(tempfile.mkdtemp()) / "junk.bin"
    >>> _ = junk.write_bytes(b"not AI data")
    >>> info(junk)
    Traceback (most recent call last):
    ...
    tavrin.ai_file.AiFileError: .../junk.bin: not an AI data file: it starts with "not A", not "TAVRN"
    """
    try:
        return _core.info(_fs(path))
    except _core.FormatError as err:
        raise _format_error(err) from None


def prune(
    path: PathArg, min_depth: int | None = None, max_entries: int | None = None, drop_invalid: bool = False
) -> PruneReport:
    """Keep the deepest entries, rewriting the file in place: none of depth below `min_depth`, at
    most `max_entries` (where that splits the entries of one depth, exact values go before
    bounds, then earlier records before later ones), and with `drop_invalid` none that the
    game ignores.

    >>> import tempfile, pathlib, tavrin
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "ai.bin"
    >>> with tavrin.Engine(path) as engine:
    ...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=4, solve=0))
    >>> report = prune(path, max_entries=1)
    >>> report.rewritten, report.entries_after, info(path).entries
    (True, 1, 1)
    """
    try:
        return _core.prune(_fs(path), min_depth, max_entries, drop_invalid)
    except _core.FormatError as err:
        raise _format_error(err) from None


def merge(out: PathArg, inputs: Sequence[PathArg], force: bool = False) -> MergeReport:
    """Write `out` with the keys of the first input and every entry of the inputs: for a key in
    several, the deeper entry wins, at equal depth an exact value over a bound, then the later
    input's.  `out` may be one of the inputs; when it exists and is none of them, what it
    holds goes in first.  Inputs under other keys than the first's are refused (nothing is
    written, and the report's other_keys names them) unless `force`.

    >>> import tempfile, pathlib, tavrin
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> with tavrin.Engine(folder / "a.bin") as engine:
    ...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=3, solve=0))
    >>> report = merge(folder / "b.bin", [folder / "a.bin"])
    >>> report.written, report.entries_out == info(folder / "a.bin").entries
    (True, True)
    """
    try:
        return _core.merge(_fs(out), [_fs(p) for p in inputs], force)
    except _core.FormatError as err:
        raise _format_error(err) from None


def new(out: PathArg, keys_from: PathArg) -> int:
    """Write `out`, a new file of no entries under the keys of `keys_from` (files grown from it
    merge with that one and with each other); it must not exist.  Returns its size in bytes.

    >>> import tempfile, pathlib, tavrin
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> with tavrin.Engine(folder / "a.bin") as engine:
    ...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=3, solve=0))
    >>> new(folder / "b.bin", folder / "a.bin") > 0, info(folder / "b.bin").entries
    (True, 0)
    """
    try:
        return _core.new(_fs(out), _fs(keys_from))
    except _core.FormatError as err:
        raise _format_error(err) from None


class Book:
    """The opening book that a file's table holds: the positions stored from a search at least
    `depth` deep.  A move is a book move when it leads from the position to one of them; a
    side that must pass passes through (the position after the pass is the one looked up).
    OSError when the file cannot be opened, ValueError when it does not load whole.

    >>> import tempfile, pathlib, tavrin
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "ai.bin"
    >>> with tavrin.Engine(path) as engine:
    ...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=4, solve=0))
    >>> sorted(move.name for move in Book(path, depth=3).moves(tavrin.Board()))
    ['c4', 'd3', 'e6', 'f5']
    """

    def __init__(self, path: PathArg, depth: int) -> None:
        self.depth = depth
        self._book = opening_book.Book(Path(os.fsdecode(_fs(path))), depth)

    def to_move(self, board: Board) -> int | None:
        """Who moves in the position, a pass played out (tavrin.BLACK or tavrin.WHITE); None
        when the game is over."""
        game = board.game()
        return opening_book.to_move(game.board, game.player)

    def __contains__(self, board: Board) -> bool:
        """Whether the position (a pass played out) is in the book."""
        game = board.game()
        return self._book.entry(game.board, game.player) is not None

    def positions_from(self, board: Board) -> int:
        """The book positions reachable from this one through book positions, this one included
        when it is in the book; each counted once however many lines reach it."""
        game = board.game()
        return self._book.positions_from(game.board, game.player)

    def moves(self, board: Board) -> list[BookMove]:
        """The book moves of the position, best first for the side to move (a pass played out)."""
        game = board.game()
        return self._book.moves(game.board, game.player)
