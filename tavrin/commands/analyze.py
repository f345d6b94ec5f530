"""`tavrin analyze`: every move of a position valued, or every move of a game set against the best one."""

import argparse
from pathlib import Path
from typing import Any

from .. import options
from ..extras import require
from ..ai_data import AiData
from ..opening_book import book_moves
from ..display import draw_board, result_line
from ..engine import Engine
from ..estimate import format_estimate
from ..notation import format_moves, move_name, player_letter, side_name, square_name
from ..options import OptionError
from ..plot import plot_game
from ..review import DEFAULT_THRESHOLD, MoveReview, analysis_depth, review_game
from ..rules import BLACK, WHITE, Board, legal_moves, opponent
from ..start import Start

__all__ = ["DEFAULT_THRESHOLD", "analyze_game", "analyze_position", "run_analyze"]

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
    rated = engine.move_values(board, player)
    best_square, best = rated.values[0]
    how = "solved exactly" if rated.exact else f"searched to depth {rated.depth}"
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
    mistakes = [r for r in mine if r.mistake]
    best = sum(1 for r in mine if r.move == r.best)
    text = (f"{_label(player)}: {len(mine)} moves, {best} best, {len(mistakes)} mistake"
            f"{'s' * (len(mistakes) != 1)}, {lost:.1f} discs lost in all ({lost / len(mine):.2f} a move)")
    worst = max(mine, key=lambda r: r.lost)
    if worst.lost > 0:
        text += f"; worst: move {worst.number} {square_name(worst.move)} lost {worst.lost:.1f} " \
                f"({square_name(worst.best)} was best)"
    return text


def analyze_game(engine: Engine, start: Start, threshold: float, plot: Path | None, raw: bool = False) -> None:
    game = start.game
    depth = analysis_depth(engine)
    # Book moves: the game's line from its start while the AI data file holds the position after
    # each move from a search at least as deep as this analysis.
    book = book_moves(engine.ai_data.path if engine.ai_data is not None else None, game, depth)
    reviews = review_game(engine, game, threshold, depth)
    print(f"{len(game.plies)} moves, each against the best one at depth {depth}; {RAW_UNITS if raw else UNITS}, "
          f"discs lost from the mover's side; a mistake loses more than {threshold:g} discs, "
          "or, where the position is solved exactly, any disc"
          + (f"; a book move leads to a position learnt at depth {depth} or more" if book else ""))
    print(f"{'move':>4}  {'side':5}  {'played':<29} {'best':<29} {'lost':>6}  depth")
    by_number = {r.number: r for r in reviews}
    for number, ply in enumerate(game.plies, 1):
        review = by_number.get(number)
        if review is None:
            print(f"{number:4}  {side_name(ply.player):5}  {move_name(ply.move)}")
            continue
        played = f"{square_name(review.move)} {format_estimate(review.value, raw)}"
        best = f"{square_name(review.best)} {format_estimate(review.best_value, raw)}"
        flag = ("  mistake" if review.mistake else "") + ("  book" if number in book else "")
        searched = "exact" if review.exact else str(review.depth)
        print(f"{number:4}  {side_name(ply.player):5}  {played:<29} {best:<29} {review.lost:6.2f}  "
              f"{searched:>5}{flag}")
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


def run_analyze(engine: Engine, start: Start, whole_game: bool, threshold: float, plot: Path | None,
                raw: bool = False) -> int:
    # The AI data is read (and never changed) as by every command, but every value
    # comes from the analysis's own table: what earlier games left there cannot
    # change an answer.
    with engine:
        if whole_game:
            analyze_game(engine, start, threshold, plot, raw)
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
        "analyze", help="value every move of a position, or every move of a game",
        description="With a position: every legal move's value and the expected line. With --game or "
                    "--moves: every move of the game against the best one, mistakes flagged.")
    analyze.add_argument("position", nargs="*", metavar="POSITION",
                         help="64 cells a1..h8 row by row of X, O or -, and the side to move X or O "
                              "(one word or two); with --moves, the game's start")
    options.add_strength(analyze)
    options.add_solve(analyze)
    options.add_ai_data(analyze)
    options.add_max_memory(analyze)
    options.add_start(analyze, position_option=False)
    analyze.add_argument("--threshold", type=_threshold, default=DEFAULT_THRESHOLD, metavar="DISCS",
                         help=f"whole games: a move losing more than DISCS against the best is a mistake "
                              f"(default {DEFAULT_THRESHOLD:g})")
    analyze.add_argument("--raw", action="store_true",
                         help="show the engine's raw evaluation instead of discs")
    analyze.add_argument("--plot", type=_plot_path, default=None, metavar="FILE",
                         help="whole games: draw the value over the game to FILE (.png or .svg)")
    analyze.set_defaults(func=command)


def command(args: argparse.Namespace) -> int:
    whole_game = args.game is not None or args.moves is not None
    if not whole_game and not args.position:
        raise OptionError("give a position, or a game with --game or --moves")
    if args.plot is not None and not whole_game:
        raise OptionError("--plot draws a whole game: give it --game or --moves")
    if args.plot is not None:
        require("analyze --plot", "matplotlib")
    start = options.start(args, args.position)
    engine = Engine(AiData(options.ai_data_path(args), saves=False), options.strength(args), solve_empties=args.solve,
                    max_memory=options.max_memory(args))
    return run_analyze(engine, start, whole_game, args.threshold, args.plot, args.raw)
