"""`tavrin learn GAMES...`: search every position of a game collection and keep what the searches find.

The games (GGF or WTHOR files) are cut into tasks of a fixed number of games,
in the order given. A task searches its positions, game by game, on an
Analysis of its own that starts from the target's keys and an empty table,
and writes its table as a part file. The parts are merged into the target in
task order, after the target's own entries, by the merge of `tavrin data`. A
task's part depends on its games, the depth and the keys alone, so the same
games, depth and keys give the same merged entries however many workers run
them and in whatever order they finish.

The tasks run on W local processes, or on a Dask cluster (`--scheduler`),
where the workers write the parts to a directory that all of them reach
(`--parts`) or send them back to the client as bytes. Ctrl-C stops the
searches; every part finished by then is merged.

A missing target is made at the start, empty under fresh keys, as a game's
run makes it, so that runs started together share its keys. A task whose
process dies is run again (locally at most RETRIES times; on a cluster as its
scheduler allows); a run that cannot go on ends with exit 1, its finished
parts merged. A merge that fails keeps the parts and says how to merge them.
"""

import argparse
import importlib
import math
import multiprocessing
import os
import secrets
import shlex
import shutil
import signal
import sys
import tempfile
import threading
import time
from collections import Counter, deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

import _tavrin_data
import _tavrin_engine
from _tavrin_engine import Analysis, Stop, Stopped

if TYPE_CHECKING:
    from multiprocessing.connection import Connection

    from _tavrin_data import MergeReport

from . import ggf, options, wthor
from .engine import table_bound
from .ggf import GameRecord, GGFError
from .options import OptionError
from .rules import EMPTY, SIZE, Board, legal_moves, opponent, play
from .signals import Terminated
from .strength import DEFAULT_DEPTH, MAX_DEPTH, depth_limit
from .wthor import WthorError

# Games per task: enough for the positions of a task's games to share its
# table (openings repeat), few enough that a collection of a few hundred
# games keeps two workers busy and Ctrl-C loses little. Part of what makes
# the result: the entries of a run depend on it.
GAMES_PER_TASK = 16
# Files one merge opens at once; more parts are merged in groups first, in
# order, which gives the same entries as one merge of them all.
MERGE_FILES = 64
# A position is numbered by the move about to be played: the start position
# is before move 1, and every move puts one disc on the board.
FIRST_MOVE = 1
LAST_MOVE = SIZE * SIZE - 4
SCHEDULER_TIMEOUT = 30.0
# Times a local task is run again after the process running it died. A death is most often the
# machine's doing (the kernel's out-of-memory killer, a kill by hand), which another try
# survives; a task that ends every process it runs on ends the run rather than go on forever.
RETRIES = 2


@dataclass(frozen=True)
class Settings:
    """How each position is searched: to `depth`, or deepening for `seconds` (at most `depth`)."""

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
    return [list(data[r * SIZE:(r + 1) * SIZE]) for r in range(SIZE)], data[SIZE * SIZE]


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
    board, player = decode_position(data[:cells + 1])
    number = move_number(board)
    out: list[bytes] = []
    for code in data[cells + 1:]:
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


def make_tasks(games: Sequence[GameRecord | bytes], settings: Settings, from_move: int, to_move: int,
               keys: bytes, parts: str | None, run: str, games_per_task: int = GAMES_PER_TASK) -> list[Task]:
    """The games (parsed or compact) cut into tasks of `games_per_task`, in order."""
    tasks = []
    for index, first in enumerate(range(0, len(games), games_per_task)):
        chunk = tuple(game if isinstance(game, bytes) else compact_game(game)
                      for game in games[first:first + games_per_task])
        positions = sum(len(compact_positions(game, from_move, to_move)) for game in chunk)
        tasks.append(Task(index, len(chunk), chunk, from_move, to_move, positions, settings, keys, parts,
                          f"{run}-part-{index:06d}.bin"))
    return tasks


def task_positions(task: Task) -> Iterator[bytes]:
    """The positions a task searches, in order."""
    for game in task.compact:
        yield from compact_positions(game, task.from_move, task.to_move)


# A task, as a worker runs it.

# Set in a local worker process: requested when the client is interrupted.
_halt: Stop | None = None


def _start_local_worker(stop: "Connection") -> None:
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
            kept = _tavrin_data.prune(os.fsencode(path), task.settings.min_depth, None, False)["entries_after"]
        if task.parts is not None:
            return TaskResult(task.index, task.games, task.positions, kept, path, None)
        with open(path, "rb") as f:
            data = f.read()
        return TaskResult(task.index, task.games, task.positions, kept, None, data)


# Running the tasks.

class Progress:
    """One line on a terminal, rewritten as tasks finish: games, positions per second, ETA."""

    def __init__(self, games: int, positions: int, stream: TextIO) -> None:
        self.games, self.positions = games, positions
        self.done_games = self.done_positions = 0
        self.stream = stream
        self.shown = stream.isatty()
        self.started = time.monotonic()

    def add(self, result: TaskResult) -> None:
        self.done_games += result.games
        self.done_positions += result.positions
        if self.shown:
            self.stream.write("\r" + self.line() + "\x1b[K")
            self.stream.flush()

    def line(self) -> str:
        seconds = time.monotonic() - self.started
        rate = self.done_positions / seconds if seconds > 0 else 0.0
        left = (self.positions - self.done_positions) / rate if rate > 0 else None
        eta = "--:--" if left is None else _clock(left)
        width = 24
        filled = width * self.done_positions // self.positions if self.positions else width
        return (f"[{'#' * filled}{'.' * (width - filled)}] games {self.done_games:,}/{self.games:,}  "
                f"{rate:,.0f} positions/s  ETA {eta}")

    def say(self, text: str) -> None:
        """One line of its own on the stream, above the progress line."""
        if self.shown:
            self.stream.write("\r\x1b[K" + text + "\n" + self.line())
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def end(self) -> None:
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _clock(seconds: float) -> str:
    minutes, s = divmod(int(seconds + 0.5), 60)
    hours, m = divmod(minutes, 60)
    return f"{hours}:{m:02d}:{s:02d}" if hours else f"{m}:{s:02d}"


class TaskFailed(Exception):
    """The run cannot go on: a task raised, or its process died more often than it is run again,
    or its part could not be kept. The message names the task."""


def task_names(tasks: Sequence[Task]) -> dict[int, str]:
    """Names such as "task 3 of 20 (games 33 to 48)" by index, the games counted through the run's
    readable games in order, so that a task that fails can be found in the collections."""
    names = {}
    first = 1
    for task in tasks:
        last = first + task.games - 1
        games = f"game {first}" if last == first else f"games {first} to {last}"
        names[task.index] = f"task {task.index + 1} of {len(tasks)} ({games})"
        first = last + 1
    return names


def run_local(tasks: Sequence[Task], workers: int, done: Callable[[TaskResult], None],
              say: Callable[[str], None] = lambda text: None) -> None:
    """Runs the tasks on `workers` processes, giving every result to `done`. A task whose process
    dies is said through `say` and runs again on a new process, at most RETRIES times; past that,
    or when a task raises, TaskFailed. KeyboardInterrupt, Terminated and TaskFailed end the
    searches in progress and pass on once they are back, every result finished by then given
    to `done` first."""
    context = multiprocessing.get_context("spawn")
    # Closing the writing end tells every worker to stop (see _start_local_worker). Not an Event:
    # setting one waits for each process that waits on it to wake, and a dead one never does.
    stop_reader, stop_writer = context.Pipe(duplex=False)
    # A pool of one process for each slot: a pool is broken as a whole when one of its processes
    # dies, and fails every task it holds, so with one process each a death is known to be that
    # of its slot's task, and the other slots search on.
    pools: list[ProcessPoolExecutor | None] = [None] * min(workers, len(tasks))
    running: dict[Future[TaskResult | None], tuple[int, Task]] = {}
    waiting = deque(tasks)
    deaths: Counter[int] = Counter()
    names = task_names(tasks)

    def retire(slot: int) -> None:
        pool = pools[slot]
        pools[slot] = None
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)

    def start(slot: int, task: Task) -> "Future[TaskResult | None]":
        for _ in range(2):
            pool = pools[slot]
            if pool is None:
                pool = pools[slot] = ProcessPoolExecutor(1, mp_context=context, initializer=_start_local_worker,
                                                         initargs=(stop_reader,))
            try:
                return pool.submit(run_task, task)
            except BrokenProcessPool:
                retire(slot)  # its process died between two tasks, in no task's search
            except OSError as error:
                raise TaskFailed(f"cannot start a worker process for {names[task.index]}: "
                                 f"{error.strerror or error}") from None
        raise TaskFailed(f"cannot start a worker process for {names[task.index]}")

    try:
        while waiting or running:
            busy = {slot for slot, _ in running.values()}
            for slot in range(len(pools)):
                if waiting and slot not in busy:
                    task = waiting.popleft()
                    running[start(slot, task)] = (slot, task)
            finished, _ = wait(running, return_when=FIRST_COMPLETED)
            for future in finished:
                slot, task = running.pop(future)
                try:
                    result = future.result()
                except BrokenProcessPool:
                    retire(slot)
                    deaths[task.index] += 1
                    runs = deaths[task.index]
                    if runs > RETRIES:
                        raise TaskFailed(f"the worker process of {names[task.index]} died {runs} times") from None
                    say(f"tavrin learn: the worker process of {names[task.index]} died; running the task "
                        f"again (run {runs + 1} of {RETRIES + 1})")
                    waiting.appendleft(task)
                    continue
                except (KeyboardInterrupt, Terminated):
                    raise
                except Exception as error:
                    raise TaskFailed(f"{names[task.index]} failed: {type(error).__name__}: {error}") from None
                if result is not None:
                    done(result)
    except BaseException:
        stop_writer.close()
        # The searches in progress end at once; parts they finished meanwhile still count.
        for future in running:
            try:
                result = future.result()
                if result is not None:
                    done(result)
            except (Exception, KeyboardInterrupt, Terminated):
                pass
        raise
    finally:
        stop_writer.close()
        for slot in range(len(pools)):
            retire(slot)
        stop_reader.close()


def run_dask(tasks: Sequence[Task], address: str, done: Callable[[TaskResult], None]) -> None:
    """Runs the tasks on the Dask cluster at `address`, giving every result to `done`. The
    scheduler runs the task of a worker that died on another, as often as its allowed-failures
    setting says; past that, or when a task raises or the scheduler is lost, TaskFailed. On
    KeyboardInterrupt, Terminated or TaskFailed the tasks not yet finished are cancelled and
    the exception passes on."""
    # Imported here, as the one command that needs it; its API is untyped.
    distributed: Any = importlib.import_module("distributed")
    try:
        client = distributed.Client(address, timeout=SCHEDULER_TIMEOUT)
    except (OSError, TimeoutError, ValueError) as error:
        raise OptionError(f"cannot reach the Dask scheduler at {address}: {error}") from None
    with client:
        run = tasks[0].name.split("-part-")[0] if tasks else ""
        futures = {client.submit(run_task, task, key=f"tavrin-learn-{run}-{task.index}", pure=False): task
                   for task in tasks}
        names = task_names(tasks)
        try:
            for future in distributed.as_completed(futures):
                name = names[futures[future].index]
                try:
                    result = future.result()
                except distributed.KilledWorker:
                    raise TaskFailed(f"the cluster's workers died running {name} as often as its scheduler "
                                     "allows (distributed.scheduler.allowed-failures)") from None
                except Exception as error:
                    raise TaskFailed(f"{name} failed on the cluster: {type(error).__name__}: {error}") from None
                if result is not None:
                    done(result)
        except BaseException:
            client.cancel([f for f in futures if not f.done()])
            raise


# Merging.

class OtherKeys(ValueError):
    """A merge refused: an input is under other keys than the first (the target, replaced)."""


def merge_parts(target: Path, base: Path, parts: Sequence[Path], scratch: Path) -> "MergeReport":
    """Writes `target` with the entries of `base` (the target itself, or a file of its keys alone)
    and of the parts, merged in this order. More parts than one merge opens are merged in groups
    first, in order, which gives the same entries as one merge of them all; the base is read by
    the last merge alone, so that what other runs save into the target meanwhile is kept."""
    inputs = list(parts)
    level = 0
    while len(inputs) + 1 > MERGE_FILES:
        grouped = []
        for n, first in enumerate(range(0, len(inputs), MERGE_FILES)):
            group = inputs[first:first + MERGE_FILES]
            if len(group) == 1:
                grouped.append(group[0])
                continue
            out = scratch / f"merge-{level}-{n:06d}.bin"
            _checked(_tavrin_data.merge(os.fsencode(out), [os.fsencode(p) for p in group], False))
            grouped.append(out)
        inputs = grouped
        level += 1
    # Every part is under the target's keys: a part under others is refused, not merged.
    return _checked(_tavrin_data.merge(os.fsencode(target), [os.fsencode(p) for p in [base, *inputs]], False))


def _checked(report: "MergeReport") -> "MergeReport":
    if not report["written"]:
        raise OtherKeys("it has other keys than the parts now (another run replaced it meanwhile)")
    return report


def _merge_fault(error: BaseException) -> str:
    """Why a merge failed, in words: whatever it raised (FormatError, OSError, OtherKeys, memory)."""
    if isinstance(error, _tavrin_data.FormatError) and len(error.args) == 2:
        message, path = error.args
        return f"{os.fsdecode(path)}: {message}"
    if isinstance(error, OSError):
        text = error.strerror or str(error)
        return f"{os.fsdecode(error.filename)}: {text}" if error.filename is not None else text
    return str(error) or type(error).__name__


def _keep_parts(scratch: Path, run: str) -> int:
    """Leaves in `scratch` the finished parts alone, for the user to merge; returns their count."""
    parts = 0
    for entry in scratch.iterdir():
        if entry.name.startswith(f"{run}-part-") and entry.suffix == ".bin" and entry.is_file():
            parts += 1
        elif entry.is_dir():
            shutil.rmtree(entry, ignore_errors=True)
        else:
            entry.unlink(missing_ok=True)
    return parts


# The command.

def move_type(text: str) -> int:
    number = options.whole_number(text)
    if not FIRST_MOVE <= number <= LAST_MOVE:
        raise argparse.ArgumentTypeError(f"moves are numbered from {FIRST_MOVE} to {LAST_MOVE}; got {number}")
    return number


def add_parser(commands: Any) -> None:
    """Adds `learn` to the subcommands of the `tavrin` parser."""
    learn = commands.add_parser(
        "learn", help="search every position of game collections and keep what was found",
        description="Search every position of the games (GGF files, or WTHOR files .wtb) between moves K "
                    "and M and merge what the searches store into the AI data file. Positions are numbered "
                    "by the move about to be played (the start position is before move 1).")
    learn.add_argument("games", type=Path, nargs="+", metavar="GAMES", help="GGF or WTHOR (.wtb) game files")
    learn.add_argument("--depth", type=options.depth_type, default=None, metavar="N",
                       help=f"search each position to depth N (default {DEFAULT_DEPTH}; with --time, "
                            "the deepest it may go)")
    learn.add_argument("--time", type=options.seconds_type, default=None, metavar="S",
                       help="search each position for S seconds, deepening (the entries then depend on "
                            "the machine's speed)")
    learn.add_argument("--from-move", type=move_type, default=FIRST_MOVE, metavar="K",
                       help=f"first position searched: before move K (default {FIRST_MOVE})")
    learn.add_argument("--to-move", type=move_type, default=LAST_MOVE, metavar="M",
                       help=f"last position searched: before move M (default {LAST_MOVE})")
    learn.add_argument("--min-depth", type=options.depth_type, default=None, metavar="D",
                       help="keep only the entries of nodes searched at least D deep (default: every entry; "
                            "a search to depth N stores some thousand shallow entries a position)")
    learn.add_argument("--workers", type=options.count_type, default=None, metavar="W",
                       help="local worker processes (default: the machine's cores)")
    learn.add_argument("--scheduler", default=None, metavar="ADDRESS",
                       help="run the tasks on the Dask cluster of this scheduler (tcp://host:8786)")
    learn.add_argument("--parts", type=Path, default=None, metavar="DIR",
                       help="directory for the part files, one that every worker reaches (default: "
                            "beside the AI data locally, back to the client as bytes on a cluster)")
    learn.add_argument("--task-games", type=options.count_type, default=GAMES_PER_TASK, metavar="G",
                       help=f"games per task (default {GAMES_PER_TASK}); the entries learnt depend on it")
    options.add_ai_data(learn)
    options.add_max_memory(learn, "each worker process")


def _cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def _settings(args: argparse.Namespace) -> Settings:
    table_bytes = table_bound(options.max_memory(args))
    if args.time is None:
        return Settings(args.depth if args.depth is not None else DEFAULT_DEPTH, None, args.min_depth, table_bytes)
    return Settings(args.depth if args.depth is not None else MAX_DEPTH, args.time, args.min_depth, table_bytes)


def _target_keys(target: Path, out: Path) -> None:
    """Writes at `out` a file of the target's keys and no entries. A missing target is made
    first, empty under fresh keys, under the lock that every save of the file takes, as a game's
    run makes it: of the runs that start together on a new file, one draws the keys and the
    others find them, so that every run's parts merge into the one file."""
    try:
        if not target.exists():
            lock = _tavrin_engine.lock_ai_data(os.fsencode(target))
            try:
                if not target.exists():  # else made by another run while this one waited
                    Analysis().save(os.fsencode(os.path.realpath(target)))
                Analysis(keys_from=os.fsencode(target)).save(os.fsencode(out))
            finally:
                os.close(lock)
        else:
            Analysis(keys_from=os.fsencode(target)).save(os.fsencode(out))
    except OSError as error:
        where = os.fsdecode(error.filename) if error.filename is not None else str(target)
        raise OptionError(f"{where}: {error.strerror or error}") from None
    except ValueError as error:
        raise OptionError(f"the AI data file {error}") from None


def run_learn(args: argparse.Namespace, out: TextIO | None = None, err: TextIO | None = None) -> int:
    out = out if out is not None else sys.stdout
    err = err if err is not None else sys.stderr
    if args.from_move > args.to_move:
        raise OptionError(f"--from-move {args.from_move} is after --to-move {args.to_move}")
    if args.scheduler is not None and args.workers is not None:
        raise OptionError("--workers runs local processes; with --scheduler the cluster's workers run the tasks")
    target = options.ai_data_path(args)
    if target.is_dir():
        raise OptionError(f"the AI data file {target} is a directory")
    settings = _settings(args)

    games: list[bytes] = []
    skipped = 0
    for path in args.games:
        read, bad = read_collection(path, err)
        games += read
        skipped += bad
    if not games:
        raise OptionError("no readable game in " + ", ".join(str(p) for p in args.games))

    run = secrets.token_hex(4)
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        if args.parts is not None:
            args.parts.mkdir(parents=True, exist_ok=True)
            scratch = Path(tempfile.mkdtemp(prefix=f".tavrin-learn-{run}-", dir=args.parts))
        else:
            scratch = Path(tempfile.mkdtemp(prefix=f".{target.name}.learn-{run}-", dir=target.parent))
    except OSError as error:
        raise OptionError(f"cannot make a directory for the part files: {error.strerror or error}") from None
    keys_file = scratch / "keys.bin"
    keep = False
    try:
        _target_keys(target, keys_file)
        try:
            keys = keys_file.read_bytes()
        except OSError as error:
            raise OptionError(f"{keys_file}: {error.strerror or error}") from None
        # Local workers always write their parts where the client reads them; a cluster's send
        # them back unless they all reach a directory.
        parts_dir = str(scratch) if args.scheduler is None or args.parts is not None else None
        tasks = make_tasks(games, settings, args.from_move, args.to_move, keys, parts_dir, run, args.task_games)
        total = sum(t.positions for t in tasks)
        workers = args.workers if args.workers is not None else _cores()
        where = f"the Dask cluster at {args.scheduler}" if args.scheduler else \
            f"{workers} worker{'s' * (workers != 1)}"
        how = (f"depth {settings.depth}" if settings.seconds is None
               else f"{settings.seconds:g} s a position")
        print(f"Learning {total:,} positions of {len(games):,} games (moves {args.from_move} to {args.to_move}, "
              f"{how}) in {len(tasks):,} tasks on {where}", file=out)
        out.flush()

        finished: dict[int, Path] = {}
        progress = Progress(len(games), total, err)
        names = task_names(tasks)

        def done(result: TaskResult) -> None:
            if result.data is not None:
                path = scratch / f"{run}-part-{result.index:06d}.bin"
                try:
                    path.write_bytes(result.data)
                except OSError as error:
                    path.unlink(missing_ok=True)
                    raise TaskFailed(f"cannot keep the part of {names[result.index]}: {path}: "
                                     f"{error.strerror or error}") from None
            else:
                assert result.path is not None
                path = Path(result.path)
            finished[result.index] = path
            progress.add(result)

        stopped: BaseException | None = None
        started = time.monotonic()
        try:
            if args.scheduler is not None:
                run_dask(tasks, args.scheduler, done)
            else:
                run_local(tasks, workers, done, progress.say)
        except (KeyboardInterrupt, Terminated, TaskFailed) as error:
            stopped = error
        seconds = time.monotonic() - started
        progress.end()
        positions = progress.done_positions
        rate = positions / seconds if seconds > 0 else 0.0
        print(f"Searched {positions:,} positions of {progress.done_games:,} games in {seconds:.1f} s: "
              f"{rate:,.0f} positions a second", file=out)
        out.flush()
        if stopped is not None:
            what = f"error: {stopped}" if isinstance(stopped, TaskFailed) else "interrupted"
            print(f"tavrin learn: {what}; merging the {len(finished):,} of {len(tasks):,} tasks that finished",
                  file=err)
        merged = True
        if finished:
            base = target if target.exists() else keys_file
            try:
                report = merge_parts(target, base, [finished[i] for i in sorted(finished)], scratch)
            except Exception as error:  # whatever it is, the parts are the run's work: kept
                keep, merged = True, False
                _merge_failed(target, scratch, run, error, err)
            except (KeyboardInterrupt, Terminated) as interrupt:
                # Ended before its rename: the target is as it was, and the parts are kept.
                keep = True
                _merge_failed(target, scratch, run, interrupt, err)
                raise
            else:
                print(f"{target}: {report['entries_out']:,} entries", file=out)
        if skipped:
            print(f"tavrin learn: {skipped:,} unreadable game record{'s' * (skipped != 1)} skipped", file=err)
        if not merged or isinstance(stopped, TaskFailed):
            return 1
        if stopped is not None:
            raise stopped
        return 0
    finally:
        if not keep:
            shutil.rmtree(scratch, ignore_errors=True)


def _merge_failed(target: Path, scratch: Path, run: str, error: BaseException, err: TextIO) -> None:
    """Says why the merge failed, where the parts are kept and the command that merges them."""
    parts = _keep_parts(scratch, run)
    files = f"{shlex.quote(str(scratch))}/{run}-part-*.bin"
    if isinstance(error, OtherKeys):
        # Merged into the target, they would be under keys that no search of it uses.
        how = f"into a file of their own with `tavrin data merge OUT {files}`"
    else:
        into = shlex.quote(str(target))
        how = f"once the fault is mended with `tavrin data merge {into} {into} {files}`"
    kept = f"{parts:,} finished part{'s are' if parts != 1 else ' is'} kept in {scratch}"
    if isinstance(error, (KeyboardInterrupt, Terminated)):
        print(f"tavrin learn: interrupted while merging into {target}: nothing was merged into it, and the "
              f"{kept}: merge them with `tavrin data merge {shlex.quote(str(target))} "
              f"{shlex.quote(str(target))} {files}`", file=err, flush=True)
        return
    print(f"tavrin learn: error: merging into {target}: {_merge_fault(error)}; nothing was merged into it, and "
          f"the {kept}: merge them {how}", file=err, flush=True)
