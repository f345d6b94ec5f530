"""Learning from game collections: every position of the games searched, and what the
searches store merged into an AI data file (`tavrin learn`).

The games (GGF or WTHOR files) are cut into tasks of a fixed number of games,
in the order given. A task searches its positions, game by game, on a table of
its own that starts from the target's keys and no entries (one search thread a
worker), and writes its table as a part file. The parts are merged into the
target in task order, after the target's own entries, by the merge of
tavrin.ai_file. A task's part depends on its games, the settings and the keys
alone, so the same games, settings and keys give the same merged entries
however many workers run them and in whatever order they finish.

The tasks run on local processes, or on a Dask cluster (`scheduler`), where
the workers write the parts to a directory that all of them reach (`parts`) or
send them back to the client as bytes. Ctrl-C or SIGTERM stops the searches;
every part finished by then is merged.

A missing target is made at the start, empty under fresh keys, as a game's
run makes it, so that runs started together share its keys. A task whose
process dies is run again (locally at most twice; on a cluster as its
scheduler allows). A merge that fails keeps the parts and says how to merge
them.

>>> import tempfile, pathlib, tavrin
>>> folder = pathlib.Path(tempfile.mkdtemp())
>>> board = tavrin.Board()
>>> for move in ("f5", "d6", "c3"):
...     board.push(move)
>>> tavrin.write_games(folder / "games.ggf", [tavrin.Game(board)])
1
>>> report = learn([folder / "games.ggf"], folder / "book.bin", settings(depth=2), workers=1)
>>> report.games, report.positions, report.tasks_done, report.merged, report.entries > 0
(1, 4, 1, True, True)
"""

import os
import secrets
import shlex
import shutil
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from os import PathLike
from pathlib import Path
from typing import TextIO

from . import _core
from ._core import Analysis, MergeReport
from .engine import table_bound
from .extras import require
from .learn_runners import Progress, TaskFailed, run_dask, run_local, task_names
from .learn_tasks import FIRST_MOVE, GAMES_PER_TASK, LAST_MOVE, Settings, TaskResult, make_tasks, read_collection
from .options import OptionError
from .signals import Terminated
from .strength import DEFAULT_DEPTH, MAX_DEPTH

__all__ = [
    "FIRST_MOVE",
    "GAMES_PER_TASK",
    "LAST_MOVE",
    "Plan",
    "Report",
    "Settings",
    "learn",
    "settings",
]

# Files one merge opens at once; more parts are merged in groups first, in
# order, which gives the same entries as one merge of them all.
MERGE_FILES = 64


def settings(
    depth: int | None = None, seconds: float | None = None, min_depth: int | None = None, max_memory: int | None = None
) -> Settings:
    """How each position is searched: to `depth` (default 5), or deepening for `seconds`
    (then at most `depth` deep, default as deep as the rules go); `min_depth` keeps only the
    entries of nodes searched at least so deep (None: all); `max_memory` bounds each worker
    process's bytes (None: no bound).

    >>> settings(depth=6, min_depth=4)
    Settings(depth=6, seconds=None, min_depth=4, table_bytes=0)
    >>> settings(seconds=0.5).depth
    60
    """
    table_bytes = table_bound(max_memory)
    if seconds is None:
        return Settings(depth if depth is not None else DEFAULT_DEPTH, None, min_depth, table_bytes)
    return Settings(depth if depth is not None else MAX_DEPTH, seconds, min_depth, table_bytes)


@dataclass(frozen=True)
class Plan:
    """What a run is about to search: `positions` of `games` readable games in `tasks` tasks,
    on `where` (as the run says it: "2 workers", "the Dask cluster at tcp://...").

    >>> Plan(games=20, positions=1199, tasks=2, where="2 workers").tasks
    2
    """

    games: int
    positions: int
    tasks: int
    where: str


@dataclass(frozen=True)
class Report:
    """What a run did. `games`, `positions`, `tasks`: what it set out to search;
    `games_done`, `positions_done`, `tasks_done`: what the finished tasks searched, in
    `seconds`; `skipped` the unreadable records. `merged` tells whether the finished parts
    went into the target, which then holds `entries`; when not, `advice` says where the
    parts are kept and the command that merges them. `failure` names the task that ended
    the run (a task that failed, or whose process died too often), and `interrupted` holds
    the Ctrl-C or SIGTERM that ended the searches (the caller re-raises it to exit as the
    signal says); both None for a run that searched everything.

    >>> report = Report(1, 4, 1, 1, 4, 1, 0.5, 0, True, 120, None, None, None)
    >>> report.ok
    True
    """

    games: int
    positions: int
    tasks: int
    games_done: int
    positions_done: int
    tasks_done: int
    seconds: float
    skipped: int
    merged: bool
    entries: int | None
    advice: str | None
    failure: str | None
    interrupted: KeyboardInterrupt | Terminated | None

    @property
    def ok(self) -> bool:
        """Every task searched and merged.

        >>> Report(1, 4, 1, 0, 0, 0, 0.1, 0, True, 0, None, "task 1 of 1 (game 1) failed", None).ok
        False
        """
        return self.merged and self.failure is None and self.interrupted is None


def learn(
    collections: Sequence[str | PathLike[str]],
    ai_data: str | PathLike[str],
    how: Settings | None = None,
    from_move: int = FIRST_MOVE,
    to_move: int = LAST_MOVE,
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    parts: str | PathLike[str] | None = None,
    task_games: int = GAMES_PER_TASK,
    on_start: Callable[[Plan], None] | None = None,
    log: TextIO | None = None,
) -> Report:
    """Searches every position of the games of `collections` (GGF files, or WTHOR files
    .wtb) numbered from `from_move` to `to_move` (the move about to be played: the start
    position is before move 1) as `how` says (None: settings()), and merges what the
    searches store into the AI data file `ai_data`. The tasks of `task_games` games run on
    `workers` local processes (None: the machine's cores) or on the Dask cluster of
    `scheduler` ("tcp://host:8786"); the parts go to a temporary directory under `parts`
    (None: beside the AI data locally, back to the client as bytes on a cluster).

    `on_start` hears the Plan once the games are read; `log` (a stream, None: nothing is
    said) gets the progress line, drawn in place on a terminal, and one line for each record
    skipped and each worker process that died. Bad input (no readable game, a target that is
    not an AI data file, an unreachable scheduler, moves out of order) raises
    tavrin.options.OptionError and changes nothing.

    >>> learn([], "book.bin", settings(depth=2))
    Traceback (most recent call last):
    ...
    tavrin.options.OptionError: no game collection given
    """
    how = how if how is not None else settings()
    paths = [Path(c) for c in collections]
    target = Path(ai_data)
    parts_root = Path(parts) if parts is not None else None
    say = log if log is not None else open(os.devnull, "w")
    try:
        return _learn(paths, target, how, from_move, to_move, workers, scheduler, parts_root, task_games, on_start, say)
    finally:
        if log is None:
            say.close()


def _cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def _learn(
    paths: list[Path],
    target: Path,
    how: Settings,
    from_move: int,
    to_move: int,
    workers: int | None,
    scheduler: str | None,
    parts: Path | None,
    task_games: int,
    on_start: Callable[[Plan], None] | None,
    log: TextIO,
) -> Report:
    if not paths:
        raise OptionError("no game collection given")
    for name, move in (("from_move", from_move), ("to_move", to_move)):
        if type(move) is not int or not FIRST_MOVE <= move <= LAST_MOVE:
            raise OptionError(f"moves are numbered from {FIRST_MOVE} to {LAST_MOVE}; {name} is {move!r}")
    if from_move > to_move:
        raise OptionError(f"--from-move {from_move} is after --to-move {to_move}")
    if scheduler is not None and workers is not None:
        raise OptionError("--workers runs local processes; with --scheduler the cluster's workers run the tasks")
    if workers is not None and (type(workers) is not int or workers < 1):
        raise OptionError(f"workers are a count of processes, 1 or more; got {workers!r}")
    if type(task_games) is not int or task_games < 1:
        raise OptionError(f"a task holds 1 game or more; got {task_games!r}")
    if scheduler is not None:
        require("learn --scheduler", "distributed")
    if target.is_dir():
        raise OptionError(f"the AI data file {target} is a directory")

    games: list[bytes] = []
    skipped = 0
    for path in paths:
        read, bad = read_collection(path, log)
        games += read
        skipped += bad
    if not games:
        raise OptionError("no readable game in " + ", ".join(str(p) for p in paths))

    run = secrets.token_hex(4)
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        if parts is not None:
            parts.mkdir(parents=True, exist_ok=True)
            scratch = Path(tempfile.mkdtemp(prefix=f".tavrin-learn-{run}-", dir=parts))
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
        parts_dir = str(scratch) if scheduler is None or parts is not None else None
        tasks = make_tasks(games, how, from_move, to_move, keys, parts_dir, run, task_games)
        total = sum(t.positions for t in tasks)
        count = workers if workers is not None else _cores()
        where = f"the Dask cluster at {scheduler}" if scheduler else f"{count} worker{'s' * (count != 1)}"
        if on_start is not None:
            on_start(Plan(len(games), total, len(tasks), where))

        finished: dict[int, Path] = {}
        progress = Progress(len(games), total, log)
        names = task_names(tasks)

        def done(result: TaskResult) -> None:
            if result.data is not None:
                path = scratch / f"{run}-part-{result.index:06d}.bin"
                try:
                    path.write_bytes(result.data)
                except OSError as error:
                    path.unlink(missing_ok=True)
                    raise TaskFailed(
                        f"cannot keep the part of {names[result.index]}: {path}: {error.strerror or error}"
                    ) from None
            else:
                assert result.path is not None
                path = Path(result.path)
            finished[result.index] = path
            progress.add(result)

        failure: str | None = None
        interrupted: KeyboardInterrupt | Terminated | None = None
        started = time.monotonic()
        try:
            if scheduler is not None:
                run_dask(tasks, scheduler, done)
            else:
                run_local(tasks, count, done, progress.say)
        except (KeyboardInterrupt, Terminated) as error:
            interrupted = error
        except TaskFailed as error:
            failure = str(error)
        seconds = time.monotonic() - started
        progress.end()

        merged, entries, advice = True, None, None
        if finished:
            base = target if target.exists() else keys_file
            try:
                entries = merge_parts(target, base, [finished[i] for i in sorted(finished)], scratch).entries_out
            except Exception as error:  # whatever it is, the parts are the run's work: kept
                keep, merged = True, False
                advice = _merge_failed(target, scratch, run, error)
            except (KeyboardInterrupt, Terminated) as interrupt:
                # Ended before its rename: the target is as it was, and the parts are kept.
                keep = True
                print(f"tavrin learn: {_merge_failed(target, scratch, run, interrupt)}", file=log, flush=True)
                raise
        return Report(
            len(games),
            total,
            len(tasks),
            progress.done_games,
            progress.done_positions,
            len(finished),
            seconds,
            skipped,
            merged,
            entries,
            advice,
            failure,
            interrupted,
        )
    finally:
        if not keep:
            shutil.rmtree(scratch, ignore_errors=True)


# Merging.


class OtherKeys(ValueError):
    """A merge refused: an input is under other keys than the first (the target, replaced)."""


def merge_parts(target: Path, base: Path, parts: Sequence[Path], scratch: Path) -> MergeReport:
    """Writes `target` with the entries of `base` (the target itself, or a file of its keys alone)
    and of the parts, merged in this order. More parts than one merge opens are merged in groups
    first, in order, which gives the same entries as one merge of them all; the base is read by
    the last merge alone, so that what other runs save into the target meanwhile is kept."""
    inputs = list(parts)
    level = 0
    while len(inputs) + 1 > MERGE_FILES:
        grouped = []
        for n, first in enumerate(range(0, len(inputs), MERGE_FILES)):
            group = inputs[first : first + MERGE_FILES]
            if len(group) == 1:
                grouped.append(group[0])
                continue
            out = scratch / f"merge-{level}-{n:06d}.bin"
            _checked(_core.merge(os.fsencode(out), [os.fsencode(p) for p in group], False))
            grouped.append(out)
        inputs = grouped
        level += 1
    # Every part is under the target's keys: a part under others is refused, not merged.
    return _checked(_core.merge(os.fsencode(target), [os.fsencode(p) for p in [base, *inputs]], False))


def _checked(report: MergeReport) -> MergeReport:
    if not report.written:
        raise OtherKeys("it has other keys than the parts now (another run replaced it meanwhile)")
    return report


def _merge_fault(error: BaseException) -> str:
    """Why a merge failed, in words: whatever it raised (FormatError, OSError, OtherKeys, memory)."""
    if isinstance(error, _core.FormatError) and len(error.args) == 2:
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


def _merge_failed(target: Path, scratch: Path, run: str, error: BaseException) -> str:
    """Why the merge failed, where the parts are kept and the command that merges them."""
    parts = _keep_parts(scratch, run)
    files = f"{shlex.quote(str(scratch))}/{run}-part-*.bin"
    into = shlex.quote(str(target))
    kept = f"{parts:,} finished part{'s are' if parts != 1 else ' is'} kept in {scratch}"
    if isinstance(error, (KeyboardInterrupt, Terminated)):
        return (
            f"interrupted while merging into {target}: nothing was merged into it, and the "
            f"{kept}: merge them with `tavrin data merge {into} {into} {files}`"
        )
    if isinstance(error, OtherKeys):
        # Merged into the target, they would be under keys that no search of it uses.
        how = f"into a file of their own with `tavrin data merge OUT {files}`"
    else:
        how = f"once the fault is mended with `tavrin data merge {into} {into} {files}`"
    return f"error: merging into {target}: {_merge_fault(error)}; nothing was merged into it, and the {kept}: merge them {how}"


def _target_keys(target: Path, out: Path) -> None:
    """Writes at `out` a file of the target's keys and no entries. A missing target is made
    first, empty under fresh keys, under the lock that every save of the file takes, as a game's
    run makes it: of the runs that start together on a new file, one draws the keys and the
    others find them, so that every run's parts merge into the one file."""
    try:
        if not target.exists():
            lock = _core.lock_ai_data(os.fsencode(target))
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
