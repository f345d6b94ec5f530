"""`tavrin selfplay`: the engine against itself."""

import argparse
import statistics
import sys
from pathlib import Path
from typing import Any

from .. import Board, Engine, Game, Limit, append_games, options
from ..notation import format_moves, side_name, square_name
from ..signals import EXIT_INTERRUPTED, EXIT_TERMINATED, Terminated


def play_game(
    engine: Engine,
    limit: Limit,
    start: Board | None = None,
    show: bool = False,
    colour: bool = False,
    depths: list[int] | None = None,
    seconds: list[float] | None = None,
) -> Board:
    """One game from `start` (the opening when None) to its end, each move pushed with its score
    and time; `start` itself is left as it is.  The depth of each decision that was searched
    (not solved) is added to `depths`, and the seconds of each one that was not a pass to
    `seconds`."""
    board = Board() if start is None else start.copy()
    while not board.is_game_over():
        number = len(board.move_stack) + 1
        side = board.turn
        result = engine.play(board, limit)
        board.push(result.move, result.score, result.seconds if result.move is not None else None)
        if result.move is None:
            if show:
                print(f"{number}. {side_name(side)} passes")
            continue
        if seconds is not None:
            seconds.append(result.seconds)
        if depths is not None and not result.exact:
            depths.append(result.depth)
        if show:
            how = "solved" if result.exact else f"depth {result.depth}"
            print(
                f"{number}. {side_name(side)} plays {square_name(result.move)}: "
                f"{result.score}, {how}, {result.seconds:.2f} s"
            )
            print(board.draw(marks=False, colour=colour), flush=True)
    return board


def _timing(seconds: list[float]) -> str:
    if not seconds:
        return "no decisions"
    mean = statistics.fmean(seconds) * 1000
    return f"mean {mean:.2f} ms, longest {max(seconds) * 1000:.2f} ms over {len(seconds)} decisions"


class _Progress:
    """A bar on standard error, drawn only for a terminal, so piped output stays plain."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.done = 0
        self.shown = total > 1 and sys.stderr.isatty()

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()

    def advance(self) -> None:
        self.done += 1
        self.draw()

    def draw(self) -> None:
        if self.shown:
            width = 30
            filled = width * self.done // self.total
            sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} games")
            sys.stderr.flush()


def _depths(depths: list[int]) -> str:
    return f"{min(depths)} to {max(depths)}, mean {statistics.fmean(depths):.1f}" if depths else "none"


def _tally(wins: dict[str, int]) -> str:
    return f"Black won {wins['black']}, white won {wins['white']}, drawn {wins['draw']}"


def _add_record(path: Path, game: Game) -> None:
    """Add the game to the file of records, or say on stderr why not: the run goes on."""
    try:
        append_games(path, [game])
    except OSError as err:
        print(f"tavrin: warning: the game record was not written to {path}: {err.strerror or err}", file=sys.stderr)


# Exit status of a run that played its games but could not save what it learnt.
EXIT_NOT_SAVED = 1


def run_selfplay(
    engine: Engine,
    limit: Limit,
    games: int,
    seed: int,
    show: bool = False,
    start: Board | None = None,
    record: Path | None = None,
) -> int:
    colour = options.use_colour()
    strength = limit.strength()
    engine.open()
    print(f"Self-play: {games} game{'s' * (games != 1)} at {strength.describe()}, seed {seed}")
    progress = _Progress(games)
    progress.draw()
    wins = {"black": 0, "white": 0, "draw": 0}
    all_seconds: list[float] = []
    depths: list[int] = []
    finished = 0
    # A run whose purpose is to learn fails when what it learnt was not saved.
    saved = True
    name = f"tavrin ({strength.describe()})"
    try:
        for number in range(1, games + 1):
            if show:
                print()
                print(f"Game {number}")
            try:
                game_depths: list[int] = []
                seconds: list[float] = []
                board = play_game(engine, limit, start, show, colour, game_depths, seconds)
            except BaseException:
                # Also when the run is interrupted: what the searches learnt is kept.
                engine.save()
                raise
            # Counted before the save, so a signal during it still finds the game finished.
            outcome = board.outcome()
            assert outcome is not None
            wins["draw" if outcome.winner is None else side_name(outcome.winner)] += 1
            finished += 1
            saved = engine.save() and saved
            all_seconds += seconds
            progress.clear()
            if not show:
                print()
                print(f"Game {number}")
            print("Moves: " + format_moves(board.move_stack))
            if games == 1 and not show:
                print(board.draw(marks=False, last=False, colour=colour))
            print(board.result_line())
            print("Time per decision: " + _timing(seconds))
            if strength.seconds is not None:
                print("Depth reached: " + _depths(game_depths))
            depths += game_depths
            if record is not None:
                _add_record(record, Game.played_now(board, name, name))
            sys.stdout.flush()
            progress.advance()
    except (KeyboardInterrupt, Terminated) as stop:
        progress.clear()
        print()
        how = "Interrupted" if isinstance(stop, KeyboardInterrupt) else "Terminated"
        print(f"{how} after {finished} finished game{'s' * (finished != 1)} of {games}.")
        if finished:
            print(_tally(wins))
        return EXIT_INTERRUPTED if isinstance(stop, KeyboardInterrupt) else EXIT_TERMINATED
    progress.clear()
    if games > 1:
        print()
        print(_tally(wins))
        print("Time per decision: " + _timing(all_seconds))
        if strength.seconds is not None:
            print("Depth reached: " + _depths(depths))
    if record is not None:
        print(f"Game record{'s' * (games != 1)} added to {record}")
    return 0 if saved else EXIT_NOT_SAVED


def add_parser(commands: Any) -> None:
    selfplay = commands.add_parser("selfplay", help="let the engine play itself")
    options.add_strength(selfplay)
    options.add_solve(selfplay)
    options.add_ai_data(selfplay)
    options.add_ai_data_limit(selfplay)
    options.add_max_memory(selfplay)
    selfplay.add_argument(
        "--games", type=options.count_type, default=1, metavar="K", help="number of games (default 1)"
    )
    selfplay.add_argument("--seed", type=int, default=None, help="seed for the choice among equal moves")
    selfplay.add_argument(
        "--show", action="store_true", help="print the board and the value of each decision as the game goes"
    )
    options.add_start(selfplay)
    selfplay.add_argument(
        "--record", type=Path, default=None, metavar="PATH", help="add every game to this GGF file, one per line"
    )
    selfplay.set_defaults(func=command)


def command(args: argparse.Namespace) -> int:
    seed = options.seed(args)
    engine = options.engine(args, seed)
    return run_selfplay(
        engine, options.limit(args), args.games, seed, args.show, options.start_board(args), args.record
    )
