"""The tasks of `tavrin learn`: game collections read compact and cut into tasks, and a task as a
worker runs it (its positions searched on an Analysis of its own, its table written as a part).

A task's part depends on its games, the depth and the keys alone, so the same
games, depth and keys give the same merged entries however many workers run
them and in whatever order they finish.  Workers (local processes or a Dask
cluster's) import this module by name to run run_task."""

import math
import os
import signal
import tempfile
import threading
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, TextIO

from . import _core
from ._core import Analysis, Stop, Stopped

if TYPE_CHECKING:
    from multiprocessing.connection import Connection

from . import ggf, wthor
from .ggf import GameRecord, GGFError
from .options import OptionError
from .rules import EMPTY, SIZE, Board, legal_moves, opponent, play
from .strength import depth_limit
from .wthor import WthorError

# Games per task: enough for the positions of a task's games to share its
# table (openings repeat), few enough that a collection of a few hundred
# games keeps two workers busy and Ctrl-C loses little. Part of what makes
# the result: the entries of a run depend on it.
GAMES_PER_TASK = 16
# A position is numbered by the move about to be played: the start position
# is before move 1, and every move puts one disc on the board.
FIRST_MOVE = 1
LAST_MOVE = SIZE * SIZE - 4


@dataclass(frozen=True)
class Settings:
    """How each position is searched: to `depth`, or deepening for `seconds` (at most `depth`);
    tavrin.learning.settings() fills in the defaults.

    >>> Settings(depth=8, seconds=None, min_depth=6)
    Settings(depth=8, seconds=None, min_depth=6, table_bytes=0)
    """

    depth: int | None
    seconds: float | None
    # Entries from nodes searched less deep than this are left out of the part (None: all kept).
    min_depth: int | None = None
    # The bound of each worker's table in bytes, held between positions (0: none).
    table_bytes: int = 0


@dataclass(frozen=True)
class Task:
    """A fixed chunk of games, compact (compact_game), whose positions numbered from `from_move`
    to `to_move` the worker searches in order; `positions` counts them. A task carries its games
    rather than their positions, some sixty times smaller, so a run's tasks cost a few dozen
    bytes a game however large the collection."""

    index: int
    games: int
    compact: tuple[bytes, ...]
    from_move: int
    to_move: int
    positions: int
    settings: Settings
    keys: bytes  # an AI data file with the target's keys and no entries
    parts: str | None  # where the part goes; None: back to the client as bytes
    name: str


@dataclass(frozen=True)
class TaskResult:
    index: int
    games: int
    positions: int
    entries: int
    path: str | None
    data: bytes | None


# The positions of the games.


def encode_position(board: Board, player: int) -> bytes:
    return bytes(cell for row in board for cell in row) + bytes((player,))


def decode_position(data: bytes) -> tuple[list[list[int]], int]:
    return [list(data[r * SIZE : (r + 1) * SIZE]) for r in range(SIZE)], data[SIZE * SIZE]


def move_number(board: Board) -> int:
    return sum(cell != EMPTY for row in board for cell in row) - 3


# Reading the collections: a record that cannot be read is skipped with one line.

# A game as it waits for its task, a few dozen bytes rather than a parsed game:
# the start position as encode_position writes it, then one byte a ply, the
# square 8 * row + col or PASS_CODE for a pass (plies alternate, passes included).
PASS_CODE = SIZE * SIZE


def compact_game(record: GameRecord) -> bytes:
    game = record.game
    moves = (PASS_CODE if p.move is None else SIZE * p.move[1] + p.move[0] for p in game.plies)
    return encode_position(game.start_board, game.start_player) + bytes(moves)


def compact_positions(data: bytes, from_move: int, to_move: int) -> list[bytes]:
    """The positions of a compact game, in order, numbered from `from_move` to `to_move`, where
    the side to move has a legal move (a side that must pass stores nothing: the position after
    the pass is the one searched). The game's record was checked by the rules, so the side to
    move has a legal move where its ply is a square and none where it is a pass: only the last
    position needs a look for one."""
    cells = SIZE * SIZE
    board, player = decode_position(data[: cells + 1])
    number = move_number(board)
    out: list[bytes] = []
    for code in data[cells + 1 :]:
        if code != PASS_CODE:
            if from_move <= number <= to_move:
                out.append(encode_position(board, player))
            play(board, player, (code % SIZE, code // SIZE))
            number += 1
        player = opponent(player)
    if from_move <= number <= to_move and legal_moves(board, player):
        out.append(encode_position(board, player))
    return out


def read_collection(path: Path, err: TextIO) -> tuple[list[bytes], int]:
    """The readable games of one file, as compact games, and the count of records skipped.

    The file is read one record at a time: what is held is the compact games, never the
    file's text or its parsed games."""
    games: list[bytes] = []
    skipped = 0

    def skip(error: ValueError) -> None:
        nonlocal skipped
        print(f"tavrin learn: {path}: skipped {error}", file=err)
        skipped += 1

    try:
        if path.suffix.lower() == ".wtb":
            with open(path, "rb") as data:
                header = wthor.read_header(data)
                for game in wthor.read_games(data, header):
                    if isinstance(game, WthorError):
                        skip(game)
                    else:
                        games.append(compact_game(game))
            return games, skipped
        with open(path, encoding="utf-8", errors="replace") as text:
            number = 0
            for number, item in enumerate(ggf.read_records(text), 1):
                try:
                    games.append(compact_game(ggf.parse_record(number, item)))
                except GGFError as error:
                    skip(error)
        if not number:
            raise OptionError(f"{path}: no GGF game found: a game starts with '(;'")
        return games, skipped
    except OSError as error:
        raise OptionError(f"cannot read {path}: {error.strerror or error}") from None
    except (GGFError, WthorError) as error:
        raise OptionError(f"{path}: {error}") from None


def make_tasks(
    games: Sequence[GameRecord | bytes],
    settings: Settings,
    from_move: int,
    to_move: int,
    keys: bytes,
    parts: str | None,
    run: str,
    games_per_task: int = GAMES_PER_TASK,
) -> list[Task]:
    """The games (parsed or compact) cut into tasks of `games_per_task`, in order."""
    tasks = []
    for index, first in enumerate(range(0, len(games), games_per_task)):
        chunk = tuple(
            game if isinstance(game, bytes) else compact_game(game) for game in games[first : first + games_per_task]
        )
        positions = sum(len(compact_positions(game, from_move, to_move)) for game in chunk)
        tasks.append(
            Task(
                index,
                len(chunk),
                chunk,
                from_move,
                to_move,
                positions,
                settings,
                keys,
                parts,
                f"{run}-part-{index:06d}.bin",
            )
        )
    return tasks


def task_positions(task: Task) -> Iterator[bytes]:
    """The positions a task searches, in order."""
    for game in task.compact:
        yield from compact_positions(game, task.from_move, task.to_move)


# A task, as a worker runs it.

# Set in a local worker process: requested when the client is interrupted.
_halt: Stop | None = None


def start_local_worker(stop: "Connection") -> None:
    """Ctrl-C reaches every process of the terminal's group: the workers leave it to the client,
    which tells them to end their searches by closing the writing end of `stop`, a pipe. The
    end of the pipe also comes when the client is gone, so a worker never searches for nobody."""
    global _halt
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    halt = _halt = Stop()

    def watch() -> None:
        try:
            stop.poll(None)  # nothing is ever written: this returns at the pipe's end
        except OSError:
            pass
        halt.request()

    threading.Thread(target=watch, daemon=True).start()


def _search(analysis: Analysis, board: list[list[int]], player: int, settings: Settings, halt: Stop) -> None:
    limit = depth_limit(board, settings.depth)
    if settings.seconds is None:
        analysis.search(board, player, limit, -math.inf, math.inf, halt)
        return
    deadline = time.monotonic() + settings.seconds
    for depth in range(1, limit + 1):
        left = deadline - time.monotonic()
        if left <= 0 or halt.stopped:
            break
        try:
            analysis.search(board, player, depth, -math.inf, math.inf, Stop(left))
        except Stopped:
            break


def run_task(task: Task) -> TaskResult | None:
    """Searches the task's positions and writes its part; None when the client interrupted it."""
    halt = _halt if _halt is not None else Stop()
    # In the run's directory when there is one, so that what a killed worker leaves goes with it.
    with tempfile.TemporaryDirectory(prefix=".tavrin-learn-task-", dir=task.parts) as scratch:
        keys = os.path.join(scratch, "keys.bin")
        with open(keys, "wb") as out:
            out.write(task.keys)
        analysis = Analysis(keys_from=os.fsencode(keys))
        try:
            for position in task_positions(task):
                board, player = decode_position(position)
                _search(analysis, board, player, task.settings, halt)
                if task.settings.table_bytes:
                    analysis.between_decisions(0, task.settings.table_bytes, False)
        except Stopped:
            return None
        if halt.stopped:
            return None
        path = os.path.join(task.parts if task.parts is not None else scratch, task.name)
        analysis.save(os.fsencode(path))
        kept = analysis.entries
        if task.settings.min_depth is not None:
            kept = _core.prune(os.fsencode(path), task.settings.min_depth, None, False).entries_after
        if task.parts is not None:
            return TaskResult(task.index, task.games, task.positions, kept, path, None)
        with open(path, "rb") as f:
            data = f.read()
        return TaskResult(task.index, task.games, task.positions, kept, None, data)
