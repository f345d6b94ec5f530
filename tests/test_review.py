"""A whole game's analysis: values against the module's own search, exact endgames against a
brute-force solver, the rule of a mistake, depths that agree, and the command around it."""

import math
import random
import signal
import threading
import time

import pytest
from test_api import brute_force

import _tavrin
from tavrin import Board as PublicBoard
from tavrin import Engine, Limit
from tavrin._core import Stop, Stopped
from tavrin.analysis import Analyst
from tavrin.calibration import DIFFERENCE_ERRORS, FITTED_DEPTHS, KNOTS
from tavrin.estimate import Estimate, calibrated, difference_error, searched
from tavrin.game import Game
from tavrin.hints import hints
from tavrin.notation import parse_moves
from tavrin.review import (
    INACCURACY,
    MISTAKE,
    RECHECKED_ERROR_SHARE,
    WLD_EMPTIES,
    PositionValues,
    judge,
    position_values,
    review_game,
    verdict,
)
from tavrin.rules import BLACK, WHITE, copy_board, empties, legal_moves, opponent, play, start_board

from test_commands import tavrin  # noqa: F401  (the fixture)

GAME = "f5 d6 c3 f4 c5 b4 b6 d3 c6 a6 c4 b5 a3 e3 d2 c1 b3 e2 c2 a5 f3 f2 e1 g4"


@pytest.mark.parametrize(
    ("loss", "margin", "threshold", "expected"),
    [
        (12.0, 6.0, 4.0, MISTAKE),  # beyond the threshold even when overstated by the whole error
        (9.0, 6.0, 4.0, INACCURACY),  # beyond both, but the error could bring it under the threshold
        (5.0, 6.0, 4.0, None),  # within the error: not told from noise
        (3.0, 0.5, 4.0, None),  # under the threshold however sure
        (4.5, 0.0, 4.0, MISTAKE),  # solved: no error
        (2.0, 0.0, 4.0, INACCURACY),  # solved: a known loss under the threshold
        (2.0, 0.0, 0.0, MISTAKE),  # threshold 0, solved: any disc
        (10.0, 10.0, 4.0, None),  # the loss no larger than the error
    ],
)
def test_the_rule_of_a_mistake(loss, margin, threshold, expected):
    assert verdict(loss, margin, threshold) == expected


def test_a_parallel_analysis_gives_the_values_of_the_literal_search(tmp_path):
    """Every move's raw value is what _tavrin.minimax_moves (the literal engine's interface, on
    a table of its own) gives the position after it one ply shallower, with four positions at
    once on tables of their own."""
    game = Game.from_moves(parse_moves(GAME))
    depth = 3
    reviews = review_game(game, 4.0, depth, 0, jobs=4, recheck_plies=0)
    assert [r.number for r in reviews] == list(range(1, len(game.plies) + 1))
    _tavrin.init(str(tmp_path / "none.bin"))
    for review, (board, player) in zip(reviews, game.positions(), strict=False):
        values = {}
        for move in legal_moves(board, player):
            child = copy_board(board)
            play(child, player, move)
            values[move] = _tavrin.minimax_moves(child, opponent(player), depth - 1, -math.inf, math.inf)["val"]
        best = max(values.values()) if player == BLACK else min(values.values())
        assert review.value.raw == values[review.move]
        assert review.best_value.raw == best and values[review.best] == best
        assert review.depth == depth and not review.exact


def literal_values(board, player, depth, tmp_path):
    """Every move's raw value at `depth` by the literal engine's interface, on a table emptied
    first (a fresh file), so that no deeper entry answers a shallower probe."""
    _tavrin.init(str(tmp_path / f"none-{depth}.bin"))
    values = {}
    for move in legal_moves(board, player):
        child = copy_board(board)
        play(child, player, move)
        values[move] = _tavrin.minimax_moves(child, opponent(player), depth - 1, -math.inf, math.inf)["val"]
    return values


def test_a_move_is_judged_by_itself_and_the_best_other_move_valued_deeper(tmp_path):
    """With recheck_plies, each searched move is set against the best other move of the
    analysis's depth, both valued that many plies deeper: the literal engine's values at the
    two depths say which move that is, what each is worth deeper and which of them is best;
    the error is RECHECKED_ERROR_SHARE of a difference's at the deeper depth."""
    game = Game.from_moves(parse_moves(GAME))
    depth, plies, threshold = 2, 2, 4.0
    reviews = review_game(game, threshold, depth, 0, jobs=4, recheck_plies=plies)
    assert [r.number for r in reviews] == list(range(1, len(game.plies) + 1))
    found = set()
    for review, (board, player) in zip(reviews, game.positions(), strict=False):
        sign = 1 if player == BLACK else -1
        at = literal_values(board, player, depth, tmp_path)
        if len(at) == 1:
            assert review.depth == depth and review.lost == 0
            continue
        # The best other move: ties in the rules' order, as the analysis ranks them.
        other = max((m for m in legal_moves(board, player) if m != review.move), key=lambda m: sign * at[m])
        again = literal_values(board, player, depth + plies, tmp_path)
        assert review.depth == depth + plies
        assert review.value.raw == again[review.move]
        better = sign * again[other] > sign * again[review.move]
        assert review.best == (other if better else review.move)
        assert review.best_value.raw == again[review.best]
        assert review.margin == round(RECHECKED_ERROR_SHARE * difference_error(depth + plies, empties(board)), 2)
        assert review.verdict == verdict(review.lost, review.margin, threshold)
        found.add((better, sign * at[other] > sign * at[review.move]))
    # Moves the analysis's depth and the deeper pair each find best, and moves found worse.
    assert {(False, False), (True, True)} <= found


def endgame(seed: int, empty: int) -> Game:
    """A seeded random game up to `empty` empty squares, with a side to move that has a choice."""
    rng = random.Random(seed)
    while True:
        game = Game()
        while not game.over() and empties(game.board) > empty:
            game.play(rng.choice(game.legal_moves()) if not game.must_pass() else None)
        if not game.over() and len(game.legal_moves()) >= 2:
            return game


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_an_endgame_analysis_is_exact_against_brute_force(seed):
    position = endgame(seed, 9)
    board, player = position.board, position.player
    truth = {}
    for move in legal_moves(board, player):
        child = copy_board(board)
        play(child, player, move)
        truth[move] = -brute_force(child, opponent(player))  # the mover's margin after the move
    best = max(truth.values())
    worst = min(truth, key=truth.get)  # type: ignore[arg-type]
    game = Game(board, player)
    game.play(worst)
    [review] = review_game(game, 0.0, 5, 12, jobs=2)
    sign = 1 if player == BLACK else -1
    assert review.exact and review.margin == 0.0
    assert review.value.discs == sign * truth[worst] and review.best_value.discs == sign * best
    assert review.lost == best - truth[worst]
    assert review.verdict == (MISTAKE if best > truth[worst] else None)
    # The same move chosen by an engine's deeper search is not overruled by a shallower one.
    searched_game = Game(board, player)
    searched_game.play(worst, depth=30)
    [shallow] = review_game(searched_game, 0.0, 3, 0, jobs=1)
    assert not shallow.exact and shallow.verdict is None


@pytest.mark.parametrize("seed", [5, 6])
def test_a_searched_position_just_above_the_solves_knows_each_moves_result(seed):
    """With 9 empties and exact solves from 7, the moves are searched and solved for win, draw
    or loss: each result is brute force's, and a move that throws one away is judged as solved."""
    position = endgame(seed, 9)
    board, player = position.board, position.player
    rated = position_values(Analyst(), board, player, 3, 7, wld_empties=2)
    assert not rated.exact and rated.results is not None
    for move in legal_moves(board, player):
        child = copy_board(board)
        play(child, player, move)
        margin = -brute_force(child, opponent(player))
        assert rated.results[move] == (margin > 0) - (margin < 0)
    assert position_values(Analyst(), board, player, 3, 6, wld_empties=2).results is None


@pytest.mark.parametrize("seed", [13, 33])
def test_a_move_that_throws_the_win_is_a_mistake_and_one_that_keeps_it_is_not(seed):
    """8 empties, solved for win, draw or loss but not exactly: each move's result is brute
    force's; a move that throws the win is a mistake however small its searched loss (a
    threshold no loss reaches), also when an engine chose it by a deep search; one that keeps
    the win is never a mistake, even at threshold 0."""
    position = endgame(seed, 8)
    board, player = position.board, position.player
    results = {}
    for move in legal_moves(board, player):
        child = copy_board(board)
        play(child, player, move)
        margin = -brute_force(child, opponent(player))
        results[move] = (margin > 0) - (margin < 0)
    best = max(results.values())
    assert best == 1 and min(results.values()) < 1
    for move, result in results.items():
        for threshold, depth in ((0.0, None), (60.0, None), (60.0, 30)):
            game = Game(board, player)
            game.play(move, depth=depth)
            [review] = review_game(game, threshold, 2, 8 - WLD_EMPTIES, jobs=1, recheck_plies=2)
            assert not review.exact and (review.result, review.best_result) == (result, best)
            if result < best:
                assert review.verdict == MISTAKE and review.margin == 0.0
                assert review.throws == ("loses the win" if result == 0 else "turns the win into a loss")
                assert results[review.best] == best
            else:
                assert review.verdict != MISTAKE and review.throws is None


def test_a_move_that_keeps_the_best_result_loses_only_by_the_searches_noise():
    """A searched loss far beyond the threshold and the error, in a position whose solve says
    both moves win: an inaccuracy, not a mistake; the same loss with no solve is a mistake."""
    a, b = (2, 3), (4, 5)
    values = [(a, Estimate(300.0, 20.0)), (b, Estimate(-300.0, -20.0))]
    for results, expected in ((None, MISTAKE), ({a: 1, b: 1}, INACCURACY), ({a: 1, b: 0}, MISTAKE)):
        rated = PositionValues(values, 10, False, results)
        assert judge(30, BLACK, b, rated, 4.0, 30).verdict == expected
        assert judge(30, BLACK, a, rated, 4.0, 30).verdict is None


def test_an_engine_move_is_not_judged_by_a_shallower_analysis():
    """A move marked by an analysis at depth 2 judged with the pair 2 plies deeper: chosen by
    an engine's search to depth 4 it is judged as before (the pair is as deep), to depth 5 it
    gets no verdict (the deeper answer wins)."""
    game = Game.from_moves(parse_moves(GAME))
    reviews = review_game(game, 0.0, 2, 0, jobs=2, recheck_plies=2)
    marked = next(r for r in reviews if r.verdict == MISTAKE)
    assert marked.depth == 4
    for depth, expected in ((None, MISTAKE), (4, MISTAKE), (5, None)):
        replay = Game()
        for number, ply in enumerate(game.plies, 1):
            replay.play(ply.move, depth=depth if number == marked.number else None)
        assert review_game(replay, 0.0, 2, 0, jobs=2, recheck_plies=2)[marked.number - 1].verdict == expected


def test_the_start_position_reads_alike_at_every_depth():
    """Othello's start is a draw under perfect play; whatever the evaluation makes of it, the
    calibrated value must not swing with the depth of the search."""
    values = [Analyst().position_value(start_board(), BLACK, depth).discs for depth in range(5, 15)]
    assert max(values) - min(values) < 2, values
    # As the public engine reads it, and so do the deeper fits (depths 15 and 16 not searched here).
    info = Engine().analyse(PublicBoard(), Limit(depth=12))[0]
    assert info.score is not None and info.score.estimate.discs == values[12 - 5]


def test_every_depth_of_the_program_reads_with_a_monotone_fit():
    assert FITTED_DEPTHS == tuple(range(1, len(FITTED_DEPTHS) + 1)) and len(FITTED_DEPTHS) >= 8
    for row in KNOTS:
        assert len(row) == 61
        for xs, ys in row:
            assert list(xs) == sorted(set(xs)) and list(ys) == sorted(ys)
            assert all(-64 <= y <= 64 for y in ys)
    for depth in (1, 7, 16, 20):
        for player, empty in ((BLACK, 12), (WHITE, 40)):
            sign = 1 if player == BLACK else -1
            read = [sign * calibrated(sign * v, empty, player, depth) for v in range(-1500, 1500, 7)]
            assert read == sorted(read)
    # A difference's error is known, and is smaller than the spread of a game's result.
    for depth in (1, 5, 10, 16):
        for empty in (55, 40, 25, 10):
            assert 0 < difference_error(depth, empty) < 30
    assert set(DIFFERENCE_ERRORS) <= set(range(1, 61))


def test_a_move_value_reads_as_its_position_value():
    """The best move's estimate is the position's: one value for one position at one depth."""
    game = Game.from_moves(parse_moves(GAME))
    for depth in (4, 5):
        [(_, best), *_] = Analyst().move_values(game.board, game.player, depth)
        assert best == Analyst().position_value(game.board, game.player, depth)
        assert best == searched(best.raw, game.board, game.player, depth)


def test_the_tiger_main_line_holds_no_mistake(tavrin):  # noqa: F811
    run = tavrin("analyze", "--moves", "f5 d6 c3 d3 c4 f4 f6 f3 e6 e7", "--jobs", "2", "--ai-data", "none.bin")
    assert run.returncode == 0, run.stderr
    heading = run.stdout.splitlines()[0]
    assert (
        "at depth 7, judged with the best other move at depth 13" in heading
        and "solved exactly from 20 empty squares" in heading
        and "2 jobs" in heading
    )
    assert " mistake" not in "\n".join(run.stdout.splitlines()[3:13]), run.stdout
    assert "0 mistakes" in run.stdout


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--jobs", "0"], "the number must be 1 or more"),
        (["--jobs", "many"], "is not a whole number"),
    ],
)
def test_bad_jobs_are_refused_in_one_line(tavrin, args, message):  # noqa: F811
    run = tavrin("analyze", "--moves", "f5", *args, "--ai-data", "none.bin")
    assert run.returncode == 2 and message in run.stderr and "Traceback" not in run.stderr


@pytest.mark.parametrize(("signum", "code"), [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["INT", "TERM"])
def test_a_signal_ends_a_parallel_analysis(start_tavrin, tmp_path, signum, code):
    proc = start_tavrin(
        "analyze",
        "--moves",
        GAME,
        "--depth",
        "30",
        "--solve",
        "0",
        "--jobs",
        "3",
        "--ai-data",
        str(tmp_path / "ai.bin"),
    )
    time.sleep(2)
    assert proc.poll() is None
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == code, err
    assert "Traceback" not in err


def test_hints_within_a_budget_read_as_the_analysis_at_the_depth_reached():
    game = Game.from_moves(parse_moves(GAME))
    found = hints(game.board, game.player, 1.0, jobs=2, max_depth=7)
    assert 1 <= found.depth <= 7 and not found.exact
    assert found.values == Analyst().move_values(game.board, game.player, found.depth)
    # Within the budget: an answer, however short the budget.
    assert hints(game.board, game.player, 0.0, jobs=2).depth >= 1


def test_hints_in_a_solved_position_are_exact():
    position = endgame(4, 9)
    board, player = position.board, position.player
    found = hints(board, player, 60.0, jobs=2, max_depth=3, solve_empties=12)
    assert found.exact and found.depth == 9
    sign = 1 if player == BLACK else -1
    for move, value in found.values:
        child = copy_board(board)
        play(child, player, move)
        assert value.discs == -sign * brute_force(child, opponent(player))


def test_the_callers_stop_ends_the_searches_in_flight():
    # At depth 30 no position of the game would be done within the hour: only a stop that
    # reaches the searches already running ends the analysis.
    game = Game()
    for move in parse_moves(GAME)[:6]:
        game.play(move)
    stop = Stop()
    outcome: list[BaseException] = []

    def analyse() -> None:
        try:
            review_game(game, 4.0, 30, 0, jobs=2, stop=stop)
        except BaseException as error:  # what ended it is the test's answer
            outcome.append(error)

    worker = threading.Thread(target=analyse, daemon=True)
    worker.start()
    time.sleep(0.5)
    stop.request()
    worker.join(120)
    assert not worker.is_alive(), "the analysis went on past its stop"
    assert len(outcome) == 1 and isinstance(outcome[0], Stopped)
