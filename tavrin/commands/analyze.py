"""`tavrin analyze`: every move of a position valued, or every move of a game set against the best one."""

import argparse
import sys
from pathlib import Path
from typing import Any

from .. import BLACK, WHITE, Board, Engine, Limit, Score, options
from ..ai_file import Book
from ..extras import require
from ..game_review import (
    ANALYSIS_DEPTH,
    ANALYSIS_SOLVE_EMPTIES,
    DEEP_RECHECK_PLIES,
    DEFAULT_THRESHOLD,
    RECHECK_PLIES,
    WLD_EMPTIES,
    GameReview,
    MoveReview,
    cores,
    review,
)
from ..notation import format_moves, move_name, player_letter, side_name
from ..options import DEFAULT_DEPTH, DEFAULT_SOLVE_EMPTIES, MAX_DEPTH, OptionError
from ..values import format_value

__all__ = [
    "ANALYSIS_DEPTH",
    "ANALYSIS_SOLVE_EMPTIES",
    "DEFAULT_THRESHOLD",
    "analyze_game",
    "analyze_position",
    "run_analyze",
]

UNITS = "values in discs, the final margin expected, from black's side"
RAW_UNITS = "raw evaluation values, from black's side"


def _label(player: int) -> str:
    return f"{side_name(player).capitalize()} ({player_letter(player)})"


def _value(score: Score, raw: bool) -> str:
    """A value as the tables print it, black's view: in discs, or with `raw` the engine's own."""
    return format_value(score.estimate.raw, exact=score.estimate.exact) if raw else str(score)


def analyze_position(engine: Engine, board: Board, limit: Limit, raw: bool = False) -> None:
    print(board.draw(last=False))
    if board.is_game_over():
        print("The game is over: neither side has a legal move.")
        return
    if board.must_pass():
        player = board.turn
        board = board.copy()
        board.push(None)
        print(f"{_label(player)} has no legal move and passes; {side_name(board.turn)} moves next.")
    # With a time limit, within it on every core, as deep as it allows: the analysis's own values.
    infos = engine.analyse(board, limit)
    best = infos[0]
    assert best.score is not None and best.move is not None  # a side with a move was analysed
    how = "solved exactly" if best.exact else f"searched to depth {best.depth}"
    if limit.time is not None:
        how += f", within {limit.time:g} s on {cores()} cores"
    print(f"{_label(board.turn)} to move; every move {how}, {RAW_UNITS if raw else UNITS} (= equally best):")
    for info in infos:
        assert info.score is not None
        equal = info.score.estimate.raw == best.score.estimate.raw
        print(f"  {info.name} {'=' if equal else ' '} {_value(info.score, raw)}")
    line = engine.expected_line(board, best.move, best.depth)
    print(f"Expected line: {format_moves(line)}")
    print(f"Value: {_value(best.score, raw)}")


def _summary(reviewed: GameReview, player: int) -> str:
    mine = reviewed.of(player)
    if not mine:
        return f"{_label(player)}: no moves"
    lost = sum(r.lost for r in mine)
    mistakes = len(reviewed.mistakes(player))
    inaccuracies = len(reviewed.inaccuracies(player))
    best = sum(1 for r in mine if r.move == r.best)
    text = (
        f"{_label(player)}: {len(mine)} moves, {best} best, {mistakes} mistake{'s' * (mistakes != 1)}, "
        f"{inaccuracies} inaccurac{'ies' if inaccuracies != 1 else 'y'}, {lost:.1f} discs lost in all "
        f"({lost / len(mine):.2f} a move)"
    )
    worst = max(mine, key=lambda r: r.lost)
    if worst.lost > 0:
        text += f"; worst: move {worst.number} {worst.name} lost {worst.lost:.1f} ({worst.best_name} was best)"
    return text


def book_moves(path: Path | None, board: Board, depth: int) -> set[int]:
    """The numbers (1 for the first ply) of the game's book moves: those of the line from the
    game's start whose every move so far led to a position the AI data file holds from a search
    at least `depth` deep.  Empty when the file is missing or does not load (said in one line
    on stderr): an analysis goes on without the marks, and the file is left as it is."""
    if path is None:
        return set()
    try:
        book = Book(path, depth)
    except FileNotFoundError:
        return set()  # a first run
    except (OSError, ValueError) as err:
        reason = err.strerror if isinstance(err, OSError) and err.strerror else str(err)
        print(f"tavrin: warning: the AI data file does not load ({reason}): no book moves are marked", file=sys.stderr)
        return set()
    line = Board(board.start_position())
    marked: set[int] = set()
    for number, move in enumerate(board.move_stack, 1):
        line.push(move)
        if move is None:
            continue
        if line not in book:
            break
        marked.add(number)
    return marked


def analyze_game(
    board: Board,
    threshold: float,
    plot: Path | None,
    raw: bool = False,
    *,
    depth: int | None = None,
    solve_empties: int = ANALYSIS_SOLVE_EMPTIES,
    jobs: int = 1,
    seconds: float | None = None,
    ai_data: Path | None = None,
) -> list[MoveReview]:
    """Every move of the game against the best one, printed as a table; `depth` None is the
    default analysis depth, which the heading names."""
    depth = depth if depth is not None else ANALYSIS_DEPTH
    # Book moves: the game's line from its start while the AI data file holds the position after
    # each move from a search at least as deep as this analysis.
    book = book_moves(ai_data, board, depth)
    reviewed = review(board, threshold, depth, solve_empties, jobs, seconds)
    solved = (
        f", solved exactly from {solve_empties} empty squares"
        + (f" (win, draw or loss from {solve_empties + WLD_EMPTIES})" if seconds is None else "")
        if solve_empties
        else ""
    )
    how = (
        f"within {seconds:g} s a position" + (f", at most depth {depth}" if depth < MAX_DEPTH else "")
        if seconds is not None
        else f"at depth {depth}, judged with the best other move at depth {min(depth + RECHECK_PLIES, MAX_DEPTH)}"
        + (
            f" ({min(depth + DEEP_RECHECK_PLIES, MAX_DEPTH)} where that is too close to call)"
            if DEEP_RECHECK_PLIES > RECHECK_PLIES
            else ""
        )
    )
    moves = board.move_stack
    print(
        f"{len(moves)} moves, each against the best one {how}{solved} "
        f"({jobs} job{'s' * (jobs != 1)}); {RAW_UNITS if raw else UNITS}, "
        f"discs lost from the mover's side"
    )
    print(
        f"A mistake loses more than {threshold:g} discs beyond the error of the analysis (err); "
        f"an inaccuracy loses more than {threshold:g} and more than that error"
        + (
            "; solved for win, draw or loss, a move that throws the best result away is a mistake, "
            "one that keeps it at most an inaccuracy"
            if solve_empties and seconds is None
            else ""
        )
        + (f"; a book move leads to a position learnt at depth {depth} or more" if book else "")
    )
    print(f"{'move':>4}  {'side':5}  {'played':<29} {'best':<29} {'lost':>6}  {'err':>5}  depth")
    by_number = {r.number: r for r in reviewed.moves}
    replay = Board(board.start_position())
    for number, move in enumerate(moves, 1):
        side = replay.turn
        replay.push(move)
        r = by_number.get(number)
        if r is None:
            print(f"{number:4}  {side_name(side):5}  {move_name(move)}")
            continue
        played = f"{r.name} {_value(Score(r.value, r.player), raw)}"
        best = f"{r.best_name} {_value(Score(r.best_value, r.player), raw)}"
        flag = (
            (f"  {r.verdict}" if r.verdict else "")
            + (f", {r.throws}" if r.throws else "")
            + ("  book" if number in book else "")
        )
        searched = "exact" if r.exact else str(r.depth)
        print(
            f"{number:4}  {side_name(side):5}  {played:<29} {best:<29} {r.lost:6.2f}  "
            f"{r.margin:5.2f}  {searched:>5}{flag}"
        )
    if board.is_game_over():
        print(board.result_line())
    else:
        print(f"Not finished; {side_name(board.turn)} to move: {board.position()}")
    for player in (BLACK, WHITE):
        print(_summary(reviewed, player))
    if plot is not None:
        try:
            reviewed.plot(plot)
        except OSError as err:
            raise OptionError(f"cannot write the plot to {plot}: {err.strerror or err}") from None
        print(f"Plot written to {plot}")
    return reviewed.moves


def run_analyze(
    board: Board,
    limit: Limit,
    whole_game: bool,
    threshold: float,
    plot: Path | None,
    raw: bool = False,
    jobs: int | None = None,
    depth: int | None = None,
    solve_empties: int | None = None,
    ai_data: Path | None = None,
    max_memory: int | None = None,
) -> int:
    """`depth` and `solve_empties` None: ANALYSIS_DEPTH and ANALYSIS_SOLVE_EMPTIES for a whole game,
    the limit's depth and solve for a position; `jobs` None: every core."""
    # Every value comes from the analysis's own tables, never the learnt one: the AI data file
    # is read only for the book marks, and never changed.
    if whole_game:
        analyze_game(
            board,
            threshold,
            plot,
            raw,
            depth=depth,
            solve_empties=solve_empties if solve_empties is not None else ANALYSIS_SOLVE_EMPTIES,
            jobs=jobs if jobs is not None else cores(),
            seconds=limit.time,
            ai_data=ai_data,
        )
    else:
        analyze_position(Engine(max_memory=max_memory), board, limit, raw)
    return 0


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"the threshold must be 0 or more; got {text}")
    return value


def _plot_path(text: str) -> Path:
    path = Path(text)
    if path.suffix.lower() not in (".png", ".svg"):
        raise argparse.ArgumentTypeError(f"{text!r}: the plot is written as PNG or SVG, by the file's extension")
    return path


def add_parser(commands: Any) -> None:
    analyze = commands.add_parser(
        "analyze",
        help="value every move of a position, or every move of a game",
        description="With a position: every legal move's value and the expected line. With --game or "
        "--moves: every move of the game against the best one, mistakes flagged.",
    )
    analyze.add_argument(
        "position",
        nargs="*",
        metavar="POSITION",
        help="64 cells a1..h8 row by row of X, O or -, and the side to move X or O "
        "(one word or two); with --moves, the game's start",
    )
    options.add_strength(analyze)
    options.add_solve(analyze)
    options.add_ai_data(analyze)
    options.add_max_memory(analyze)
    options.add_start(analyze, position_option=False)
    analyze.add_argument(
        "--threshold",
        type=_threshold,
        default=DEFAULT_THRESHOLD,
        metavar="DISCS",
        help=f"whole games: a move losing more than DISCS against the best, beyond the "
        f"analysis's measured error, is a mistake (default {DEFAULT_THRESHOLD:g})",
    )
    analyze.add_argument("--raw", action="store_true", help="show the engine's raw evaluation instead of discs")
    analyze.add_argument(
        "--plot",
        type=_plot_path,
        default=None,
        metavar="FILE",
        help="whole games: draw the value over the game to FILE (.png or .svg)",
    )
    analyze.add_argument(
        "--jobs",
        type=options.count_type,
        default=None,
        metavar="N",
        help="whole games: positions analysed at once, each on a core (default: every core)",
    )
    # A whole game's analysis has defaults of its own (shown in its heading): deeper searches,
    # spread over the cores, and exact solves from more empty squares.
    analyze.set_defaults(solve=None, func=command)
    for action in analyze._actions:
        if action.dest == "depth":
            action.help = (
                f"search depth in plies, 1 to {MAX_DEPTH} (default {DEFAULT_DEPTH}, for a whole game "
                f"{ANALYSIS_DEPTH}; with --time, the deepest the engine may go)"
            )
        elif action.dest == "solve":
            action.help = (
                f"solve exactly from N empty squares on (default {DEFAULT_SOLVE_EMPTIES}, for a whole "
                f"game {ANALYSIS_SOLVE_EMPTIES}; 0 never)"
            )


def command(args: argparse.Namespace) -> int:
    whole_game = args.game is not None or args.moves is not None
    if not whole_game and not args.position:
        raise OptionError("give a position, or a game with --game or --moves")
    if args.plot is not None and not whole_game:
        raise OptionError("--plot draws a whole game: give it --game or --moves")
    if args.plot is not None:
        require("analyze --plot", "matplotlib")
    board = options.start_board(args, args.position)
    return run_analyze(
        board,
        options.limit(args),
        whole_game,
        args.threshold,
        args.plot,
        args.raw,
        jobs=args.jobs,
        depth=args.depth if args.depth is not None or args.time is None else MAX_DEPTH,
        solve_empties=args.solve,
        ai_data=options.ai_data_path(args),
        max_memory=options.max_memory(args),
    )
