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
import os
import secrets
import shlex
import shutil
import sys
import tempfile
import time
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

from .. import _core
from .._core import Analysis

if TYPE_CHECKING:
    from .._core import MergeReport

from .. import options
from ..engine import table_bound
from ..extras import require
from ..learn_runners import Progress, TaskFailed, run_dask, run_local, task_names
from ..learn_tasks import FIRST_MOVE, GAMES_PER_TASK, LAST_MOVE, Settings, TaskResult, make_tasks, read_collection
from ..options import OptionError
from ..signals import Terminated
from ..strength import DEFAULT_DEPTH, MAX_DEPTH

# Files one merge opens at once; more parts are merged in groups first, in
# order, which gives the same entries as one merge of them all.
MERGE_FILES = 64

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


def _checked(report: "MergeReport") -> "MergeReport":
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


# The command.


def move_type(text: str) -> int:
    number = options.whole_number(text)
    if not FIRST_MOVE <= number <= LAST_MOVE:
        raise argparse.ArgumentTypeError(f"moves are numbered from {FIRST_MOVE} to {LAST_MOVE}; got {number}")
    return number


def add_parser(commands: Any) -> None:
    """Adds `learn` to the subcommands of the `tavrin` parser."""
    learn = commands.add_parser(
        "learn",
        help="search every position of game collections and keep what was found",
        description="Search every position of the games (GGF files, or WTHOR files .wtb) between moves K "
        "and M and merge what the searches store into the AI data file. Positions are numbered "
        "by the move about to be played (the start position is before move 1).",
    )
    learn.set_defaults(func=run_learn)
    learn.add_argument("games", type=Path, nargs="+", metavar="GAMES", help="GGF or WTHOR (.wtb) game files")
    learn.add_argument(
        "--depth",
        type=options.depth_type,
        default=None,
        metavar="N",
        help=f"search each position to depth N (default {DEFAULT_DEPTH}; with --time, the deepest it may go)",
    )
    learn.add_argument(
        "--time",
        type=options.seconds_type,
        default=None,
        metavar="S",
        help="search each position for S seconds, deepening (the entries then depend on the machine's speed)",
    )
    learn.add_argument(
        "--from-move",
        type=move_type,
        default=FIRST_MOVE,
        metavar="K",
        help=f"first position searched: before move K (default {FIRST_MOVE})",
    )
    learn.add_argument(
        "--to-move",
        type=move_type,
        default=LAST_MOVE,
        metavar="M",
        help=f"last position searched: before move M (default {LAST_MOVE})",
    )
    learn.add_argument(
        "--min-depth",
        type=options.depth_type,
        default=None,
        metavar="D",
        help="keep only the entries of nodes searched at least D deep (default: every entry; "
        "a search to depth N stores some thousand shallow entries a position)",
    )
    learn.add_argument(
        "--workers",
        type=options.count_type,
        default=None,
        metavar="W",
        help="local worker processes (default: the machine's cores)",
    )
    learn.add_argument(
        "--scheduler",
        default=None,
        metavar="ADDRESS",
        help="run the tasks on the Dask cluster of this scheduler (tcp://host:8786)",
    )
    learn.add_argument(
        "--parts",
        type=Path,
        default=None,
        metavar="DIR",
        help="directory for the part files, one that every worker reaches (default: "
        "beside the AI data locally, back to the client as bytes on a cluster)",
    )
    learn.add_argument(
        "--task-games",
        type=options.count_type,
        default=GAMES_PER_TASK,
        metavar="G",
        help=f"games per task (default {GAMES_PER_TASK}); the entries learnt depend on it",
    )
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


def run_learn(args: argparse.Namespace, out: TextIO | None = None, err: TextIO | None = None) -> int:
    out = out if out is not None else sys.stdout
    err = err if err is not None else sys.stderr
    if args.from_move > args.to_move:
        raise OptionError(f"--from-move {args.from_move} is after --to-move {args.to_move}")
    if args.scheduler is not None and args.workers is not None:
        raise OptionError("--workers runs local processes; with --scheduler the cluster's workers run the tasks")
    if args.scheduler is not None:
        require("learn --scheduler", "distributed")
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
        where = f"the Dask cluster at {args.scheduler}" if args.scheduler else f"{workers} worker{'s' * (workers != 1)}"
        how = f"depth {settings.depth}" if settings.seconds is None else f"{settings.seconds:g} s a position"
        print(
            f"Learning {total:,} positions of {len(games):,} games (moves {args.from_move} to {args.to_move}, "
            f"{how}) in {len(tasks):,} tasks on {where}",
            file=out,
        )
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
                    raise TaskFailed(
                        f"cannot keep the part of {names[result.index]}: {path}: {error.strerror or error}"
                    ) from None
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
        print(
            f"Searched {positions:,} positions of {progress.done_games:,} games in {seconds:.1f} s: "
            f"{rate:,.0f} positions a second",
            file=out,
        )
        out.flush()
        if stopped is not None:
            what = f"error: {stopped}" if isinstance(stopped, TaskFailed) else "interrupted"
            print(
                f"tavrin learn: {what}; merging the {len(finished):,} of {len(tasks):,} tasks that finished", file=err
            )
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
                print(f"{target}: {report.entries_out:,} entries", file=out)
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
        print(
            f"tavrin learn: interrupted while merging into {target}: nothing was merged into it, and the "
            f"{kept}: merge them with `tavrin data merge {shlex.quote(str(target))} "
            f"{shlex.quote(str(target))} {files}`",
            file=err,
            flush=True,
        )
        return
    print(
        f"tavrin learn: error: merging into {target}: {_merge_fault(error)}; nothing was merged into it, and "
        f"the {kept}: merge them {how}",
        file=err,
        flush=True,
    )
