"""`tavrin analyze`: every move of a position valued, or every move of a game set against the best one."""

from pathlib import Path

from .book import book_moves
from .display import draw_board, result_line
from .engine import Engine, MoveValues
from .estimate import format_estimate
from .hints import hints
from .notation import format_moves, move_name, player_letter, side_name, square_name
from .options import OptionError
from .plot import plot_game
from .review import ANALYSIS_DEPTH, ANALYSIS_SOLVE_EMPTIES, DEFAULT_THRESHOLD, INACCURACY, MISTAKE, MoveReview, \
    WLD_EMPTIES, analysis_depth, default_jobs, review_game
from .rules import BLACK, WHITE, Board, empties, legal_moves, opponent
from .start import Start
from .strength import MAX_DEPTH

__all__ = ["ANALYSIS_DEPTH", "ANALYSIS_SOLVE_EMPTIES", "DEFAULT_THRESHOLD", "analyze_game", "analyze_position", "run_analyze"]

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
        found = hints(board, player, seconds, max_depth=engine.strength.depth or MAX_DEPTH,
                      solve_empties=empties(board) if engine.solves(board) else 0)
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
    text = (f"{_label(player)}: {len(mine)} moves, {best} best, {mistakes} mistake{'s' * (mistakes != 1)}, "
            f"{inaccuracies} inaccurac{'ies' if inaccuracies != 1 else 'y'}, {lost:.1f} discs lost in all "
            f"({lost / len(mine):.2f} a move)")
    worst = max(mine, key=lambda r: r.lost)
    if worst.lost > 0:
        text += f"; worst: move {worst.number} {square_name(worst.move)} lost {worst.lost:.1f} " \
                f"({square_name(worst.best)} was best)"
    return text


def analyze_game(start: Start, threshold: float, plot: Path | None, raw: bool = False, *,
                 depth: int | None = None, solve_empties: int = ANALYSIS_SOLVE_EMPTIES, jobs: int = 1,
                 seconds: float | None = None, ai_data: Path | None = None) -> list[MoveReview]:
    """Every move of the game against the best one, printed as a table; `depth` None is the
    default analysis depth, which the heading names."""
    game = start.game
    depth = analysis_depth(depth)
    # Book moves: the game's line from its start while the AI data file holds the position after
    # each move from a search at least as deep as this analysis.
    book = book_moves(ai_data, game, depth)
    reviews = review_game(game, threshold, depth, solve_empties, jobs, seconds=seconds)
    solved = (f", solved exactly from {solve_empties} empty squares (win, draw or loss from "
              f"{solve_empties + WLD_EMPTIES})" if solve_empties else "")
    how = (f"within {seconds:g} s a position" + (f", at most depth {depth}" if depth < MAX_DEPTH else "")
           if seconds is not None else f"at depth {depth}")
    print(f"{len(game.plies)} moves, each against the best one {how}{solved} "
          f"({jobs} job{'s' * (jobs != 1)}); {RAW_UNITS if raw else UNITS}, "
          f"discs lost from the mover's side")
    print(f"A mistake loses more than {threshold:g} discs beyond the error of the analysis (err); "
          f"an inaccuracy loses more than {threshold:g} and more than that error"
          + (f"; a book move leads to a position learnt at depth {depth} or more" if book else ""))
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
        print(f"{number:4}  {side_name(ply.player):5}  {played:<29} {best:<29} {review.lost:6.2f}  "
              f"{review.margin:5.2f}  {searched:>5}{flag}")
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


def run_analyze(engine: Engine, start: Start, whole_game: bool, threshold: float, plot: Path | None,
                raw: bool = False, jobs: int | None = None, depth: int | None = None,
                solve_empties: int | None = None) -> int:
    """`depth` and `solve_empties` None: ANALYSIS_DEPTH and ANALYSIS_SOLVE_EMPTIES for a whole game,
    the engine's strength and solve for a position; `jobs` None: every core."""
    # The AI data is read (and never changed) as by every command, but every value
    # comes from the analysis's own tables: what earlier games left there cannot
    # change an answer.
    with engine:
        if whole_game:
            analyze_game(start, threshold, plot, raw, depth=depth,
                         solve_empties=solve_empties if solve_empties is not None else ANALYSIS_SOLVE_EMPTIES,
                         jobs=jobs if jobs is not None else default_jobs(), seconds=engine.strength.seconds,
                         ai_data=engine.ai_data.path if engine.ai_data is not None else None)
        else:
            analyze_position(engine, start.game.board, start.game.player, raw)
    return 0
