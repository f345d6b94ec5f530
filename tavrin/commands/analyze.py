"""`tavrin analyze`: every move of a position valued, or every move of a game set against the best one."""

import argparse
from pathlib import Path
from typing import Any

from .. import options
from ..ai_data import AiData
from ..display import draw_board, result_line
from ..engine import DEFAULT_SOLVE_EMPTIES, Engine, MoveValues
from ..estimate import format_estimate
from ..extras import require
from ..hints import hints
from ..notation import format_moves, move_name, player_letter, side_name, square_name
from ..opening_book import book_moves
from ..options import OptionError
from ..plot import plot_game
from ..review import (
    ANALYSIS_DEPTH,
    ANALYSIS_SOLVE_EMPTIES,
    DEFAULT_THRESHOLD,
    INACCURACY,
    MISTAKE,
    WLD_EMPTIES,
    MoveReview,
    analysis_depth,
    default_jobs,
    review_game,
)
from ..rules import BLACK, WHITE, Board, empties, legal_moves, opponent
from ..start import Start
from ..strength import DEFAULT_DEPTH, MAX_DEPTH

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


def analyze_position(engine: Engine, board: Board, player: int, raw: bool = False) -> None:
    print(draw_board(board, legal_moves(board, player)))
    if not legal_moves(board, player):
        if not legal_moves(board, opponent(player)):
            print("The game is over: neither side has a legal move.")
            return
        print(f"{_label(player)} has no legal move and passes; {side_name(opponent(player))} moves next.")
        player = opponent(player)
    seconds = engine.strength.seconds
    if seconds is not None:
        # Within the budget on every core, as deep as it allows: the analysis's own values.
        found = hints(
            board,
            player,
            seconds,
            max_depth=engine.strength.depth or MAX_DEPTH,
            solve_empties=empties(board) if engine.solves(board) else 0,
        )
        rated = MoveValues(found.values, found.depth, found.exact)
    else:
        rated = engine.move_values(board, player)
    best_square, best = rated.values[0]
    how = "solved exactly" if rated.exact else f"searched to depth {rated.depth}"
    if seconds is not None:
        how += f", within {seconds:g} s on {default_jobs()} cores"
    print(f"{_label(player)} to move; every move {how}, {RAW_UNITS if raw else UNITS} (= equally best):")
    for square, value in rated.values:
        print(f"  {square_name(square)} {'=' if value.raw == best.raw else ' '} {format_estimate(value, raw)}")
    line = engine.expected_line(board, player, best_square, rated.depth)
    print(f"Expected line: {format_moves(line)}")
    print(f"Value: {format_estimate(best, raw)}")


def _summary(reviews: list[MoveReview], player: int) -> str:
    mine = [r for r in reviews if r.player == player]
    if not mine:
        return f"{_label(player)}: no moves"
    lost = sum(r.lost for r in mine)
    mistakes = sum(1 for r in mine if r.verdict == MISTAKE)
    inaccuracies = sum(1 for r in mine if r.verdict == INACCURACY)
    best = sum(1 for r in mine if r.move == r.best)
    text = (
        f"{_label(player)}: {len(mine)} moves, {best} best, {mistakes} mistake{'s' * (mistakes != 1)}, "
        f"{inaccuracies} inaccurac{'ies' if inaccuracies != 1 else 'y'}, {lost:.1f} discs lost in all "
        f"({lost / len(mine):.2f} a move)"
    )
    worst = max(mine, key=lambda r: r.lost)
    if worst.lost > 0:
        text += (
            f"; worst: move {worst.number} {square_name(worst.move)} lost {worst.lost:.1f} "
            f"({square_name(worst.best)} was best)"
        )
    return text


def analyze_game(
    start: Start,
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
    game = start.game
    depth = analysis_depth(depth)
    # Book moves: the game's line from its start while the AI data file holds the position after
    # each move from a search at least as deep as this analysis.
    book = book_moves(ai_data, game, depth)
    reviews = review_game(game, threshold, depth, solve_empties, jobs, seconds=seconds)
    solved = (
        f", solved exactly from {solve_empties} empty squares (win, draw or loss from {solve_empties + WLD_EMPTIES})"
        if solve_empties
        else ""
    )
    how = (
        f"within {seconds:g} s a position" + (f", at most depth {depth}" if depth < MAX_DEPTH else "")
        if seconds is not None
        else f"at depth {depth}"
    )
    print(
        f"{len(game.plies)} moves, each against the best one {how}{solved} "
        f"({jobs} job{'s' * (jobs != 1)}); {RAW_UNITS if raw else UNITS}, "
        f"discs lost from the mover's side"
    )
    print(
        f"A mistake loses more than {threshold:g} discs beyond the error of the analysis (err); "
        f"an inaccuracy loses more than {threshold:g} and more than that error"
        + (f"; a book move leads to a position learnt at depth {depth} or more" if book else "")
    )
    print(f"{'move':>4}  {'side':5}  {'played':<29} {'best':<29} {'lost':>6}  {'err':>5}  depth")
    by_number = {r.number: r for r in reviews}
    for number, ply in enumerate(game.plies, 1):
        review = by_number.get(number)
        if review is None:
            print(f"{number:4}  {side_name(ply.player):5}  {move_name(ply.move)}")
            continue
        played = f"{square_name(review.move)} {format_estimate(review.value, raw)}"
        best = f"{square_name(review.best)} {format_estimate(review.best_value, raw)}"
        flag = (f"  {review.verdict}" if review.verdict else "") + ("  book" if number in book else "")
        searched = "exact" if review.exact else str(review.depth)
        print(
            f"{number:4}  {side_name(ply.player):5}  {played:<29} {best:<29} {review.lost:6.2f}  "
            f"{review.margin:5.2f}  {searched:>5}{flag}"
        )
    if game.over():
        print(result_line(game.board))
    else:
        print(f"Not finished; {side_name(game.player)} to move: {game.position_line()}")
    for player in (BLACK, WHITE):
        print(_summary(reviews, player))
    if plot is not None:
        try:
            plot_game(game, reviews, plot)
        except OSError as err:
            raise OptionError(f"cannot write the plot to {plot}: {err.strerror or err}") from None
        print(f"Plot written to {plot}")
    return reviews


def run_analyze(
    engine: Engine,
    start: Start,
    whole_game: bool,
    threshold: float,
    plot: Path | None,
    raw: bool = False,
    jobs: int | None = None,
    depth: int | None = None,
    solve_empties: int | None = None,
) -> int:
    """`depth` and `solve_empties` None: ANALYSIS_DEPTH and ANALYSIS_SOLVE_EMPTIES for a whole game,
    the engine's strength and solve for a position; `jobs` None: every core."""
    # The AI data is read (and never changed) as by every command, but every value
    # comes from the analysis's own tables: what earlier games left there cannot
    # change an answer.
    with engine:
        if whole_game:
            analyze_game(
                start,
                threshold,
                plot,
                raw,
                depth=depth,
                solve_empties=solve_empties if solve_empties is not None else ANALYSIS_SOLVE_EMPTIES,
                jobs=jobs if jobs is not None else default_jobs(),
                seconds=engine.strength.seconds,
                ai_data=engine.ai_data.path if engine.ai_data is not None else None,
            )
        else:
            analyze_position(engine, start.game.board, start.game.player, raw)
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
    start = options.start(args, args.position)
    solve_empties = args.solve if args.solve is not None else DEFAULT_SOLVE_EMPTIES
    engine = Engine(
        AiData(options.ai_data_path(args), saves=False),
        options.strength(args),
        solve_empties=solve_empties,
        max_memory=options.max_memory(args),
    )
    return run_analyze(
        engine,
        start,
        whole_game,
        args.threshold,
        args.plot,
        args.raw,
        jobs=args.jobs,
        depth=args.depth if args.depth is not None or args.time is None else MAX_DEPTH,
        solve_empties=args.solve,
    )
