"""`tavrin learn GAMES...`: search every position of a game collection and keep what the searches
find. The learning is tavrin.learning's; the command parses its options and prints."""

import argparse
import sys
from pathlib import Path
from typing import Any, TextIO

from .. import learning, options
from ..learning import FIRST_MOVE, GAMES_PER_TASK, LAST_MOVE, Plan
from ..options import OptionError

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
    options.add_strength(
        learn,
        f"search each position to depth N (default {learning.settings().depth}; with --time, the deepest it may go)",
        "search each position for SECONDS, deepening (the entries then depend on the machine's speed)",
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


def run_learn(args: argparse.Namespace, out: TextIO | None = None, err: TextIO | None = None) -> int:
    out = out if out is not None else sys.stdout
    err = err if err is not None else sys.stderr
    if args.from_move > args.to_move:
        raise OptionError(f"--from-move {args.from_move} is after --to-move {args.to_move}")
    how = learning.settings(args.depth, args.time, args.min_depth, options.max_memory(args))
    searching = f"depth {how.depth}" if how.seconds is None else f"{how.seconds:g} s a position"

    def started(plan: Plan) -> None:
        print(
            f"Learning {plan.positions:,} positions of {plan.games:,} games (moves {args.from_move} to "
            f"{args.to_move}, {searching}) in {plan.tasks:,} tasks on {plan.where}",
            file=out,
            flush=True,
        )

    report = learning.learn(
        args.games,
        options.ai_data_path(args),
        how,
        args.from_move,
        args.to_move,
        workers=args.workers,
        scheduler=args.scheduler,
        parts=args.parts,
        task_games=args.task_games,
        on_start=started,
        log=err,
    )
    rate = report.positions_done / report.seconds if report.seconds > 0 else 0.0
    print(
        f"Searched {report.positions_done:,} positions of {report.games_done:,} games in {report.seconds:.1f} s: "
        f"{rate:,.0f} positions a second",
        file=out,
        flush=True,
    )
    if report.failure is not None or report.interrupted is not None:
        what = "interrupted" if report.failure is None else f"error: {report.failure}"
        print(
            f"tavrin learn: {what}; merging the {report.tasks_done:,} of {report.tasks:,} tasks that finished",
            file=err,
            flush=True,
        )
    if report.advice is not None:
        print(f"tavrin learn: {report.advice}", file=err, flush=True)
    elif report.entries is not None:
        print(f"{options.ai_data_path(args)}: {report.entries:,} entries", file=out)
    if report.skipped:
        print(f"tavrin learn: {report.skipped:,} unreadable game record{'s' * (report.skipped != 1)} skipped", file=err)
    if not report.merged or report.failure is not None:
        return 1
    if report.interrupted is not None:
        raise report.interrupted
    return 0
