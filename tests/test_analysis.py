"""Analyses that compare moves: one depth, a table of their own, values in discs.

What the learnt table holds must not change an analysis; moves equal by symmetry read equal;
the disc estimates follow the calibration's rules (parity, side, exact and forced values)."""

import itertools
import random

import pytest

import _tavrin
from tavrin.analysis import Analyst
from tavrin.calibration import KNOTS
from tavrin.engine import Engine
from tavrin.estimate import calibrated, format_estimate, searched
from tavrin.game import Game
from tavrin.notation import parse_moves, square_name
from tavrin.rules import BLACK, WHITE, play, start_board
from tavrin.strength import Strength

import minimax_reference
from test_commands import tavrin  # noqa: F401  (the fixture)

GAME = "f5 d6 c3 f4 c5 b4 b6 d3 c6 a6 c4 b5 a3 e3 d2 c1 b3 e2 c2 a5 f3 f2 e1 g4"


def test_analyze_of_a_game_is_the_same_with_a_fresh_and_a_used_ai_data_file(tavrin, tmp_path):  # noqa: F811
    used = tmp_path / "used.bin"
    # Self-play one ply deeper than the analysis from the same openings: its table holds deeper
    # results for the very positions analysed, which a probe of the learnt table would answer from.
    for seed in ("1", "2"):
        run = tavrin(
            "selfplay", "--depth", "6", "--seed", seed, "--solve", "0", "--moves", "f5 d6 c3", "--ai-data", str(used)
        )
        assert run.returncode == 0, run.stderr
    assert used.stat().st_size > 100_000
    before = used.read_bytes()
    runs = [
        tavrin("analyze", "--moves", GAME, "--depth", "5", "--solve", "0", "--ai-data", str(path))
        for path in (used, tmp_path / "fresh.bin")
    ]
    assert [r.returncode for r in runs] == [0, 0], [r.stderr for r in runs]
    assert runs[0].stdout == runs[1].stdout
    assert "mistake" in runs[0].stdout or "0 mistakes" in runs[0].stdout
    assert used.read_bytes() == before


def test_deeper_results_in_the_learnt_table_do_not_answer_an_analysis(tmp_path):
    board = Game.from_moves(parse_moves("f5 d6 c3 d3 c4")).board
    engine = Engine(solve_empties=0)
    fresh = engine.move_values(board, WHITE, 4)
    # The learnt table filled with deeper results for the very positions valued.
    _tavrin.init(str(tmp_path / "none.bin"))
    for square, _ in fresh.values:
        child = [row[:] for row in board]
        play(child, WHITE, square)
        _tavrin.minimax_moves(child, BLACK, 6, float("-inf"), float("inf"))
    assert engine.move_values(board, WHITE, 4) == fresh
    assert Analyst().move_values(board, WHITE, 4) == fresh.values


@pytest.mark.parametrize("depth", [1, 2, 3, 4, 5, 6])
def test_the_four_first_moves_are_equal(depth):
    rated = Engine(solve_empties=0).move_values(start_board(), BLACK, depth)
    assert sorted(square_name(s) for s, _ in rated.values) == ["c4", "d3", "e6", "f5"]
    assert len({v for _, v in rated.values}) == 1


@pytest.mark.parametrize("moves", ["f5", "f5 d6", "f5 f6 e6 f4"])
def test_symmetric_positions_read_the_same_from_either_side(moves):
    """f5 d6 mirrored through the board's centre with the colours swapped is the same game
    seen from the other side: its estimate is the same margin for the other colour."""
    game = Game.from_moves(parse_moves(moves))
    flipped = [[{0: 0, 1: 2, 2: 1}[game.board[7 - r][7 - c]] for c in range(8)] for r in range(8)]
    for depth in (3, 4):
        one = Analyst().position_value(game.board, game.player, depth)
        other = Analyst().position_value(flipped, 3 - game.player, depth)
        assert one.raw == -other.raw and one.discs == -other.discs


def test_calibration_is_monotone_and_keeps_within_the_board():
    for parity in (0, 1):
        for xs, ys in KNOTS[parity]:
            assert list(xs) == sorted(set(xs)) and list(ys) == sorted(ys)
            assert all(-64 <= y <= 64 for y in ys)
    # Higher values never read fewer discs, for either side to move.
    for player in (BLACK, WHITE):
        sign = 1 if player == BLACK else -1
        for empty in (10, 30, 50):
            estimates = [sign * calibrated(sign * v, empty, player, 4) for v in range(-1500, 1500, 7)]
            assert estimates == sorted(estimates)


@pytest.mark.parametrize(
    ("raw", "solved", "text"),
    [
        (100004.0, True, "exact: black wins by 4"),
        (0.0, True, "exact: draw"),
        (-100012.0, False, "white wins by 12 (search)"),
    ],
)
def test_exact_and_forced_values(raw, solved, text):
    value = searched(raw, start_board(), BLACK, 5, solved)
    assert format_estimate(value) == text
    assert value.exact == solved and value.forced == (not solved)


def test_early_estimates_are_rough_and_whole_discs_later_tenths():
    early = searched(40.0, start_board(), BLACK, 4)
    late = searched(40.0, Game.from_moves(parse_moves(GAME)).board, BLACK, 4)
    assert early.rough and format_estimate(early).endswith("(rough)")
    assert not late.rough and "." in format_estimate(late)
    assert format_estimate(late, raw=True) == "black +40.00"


def test_an_engine_decision_reads_in_discs():
    engine = Engine(strength=Strength(4), solve_empties=0)
    game = Game.from_moves(parse_moves(GAME))
    decision = engine.play(game)
    assert decision.estimate is not None and -64 <= decision.estimate.discs <= 64
    assert game.plies[-1].value == decision.estimate.discs


def piecewise(knots: tuple[tuple[float, ...], tuple[float, ...]], x: float) -> float:
    """The calibration's rule written out: linear between knots, level beyond the ends."""
    xs, ys = knots
    if x <= xs[0]:
        return ys[0]
    for (x0, y0), (x1, y1) in itertools.pairwise(zip(xs, ys, strict=True)):
        if x <= x1:
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0)
    return ys[-1]


@pytest.mark.parametrize("moves", ["f5 d6 c3 f4 c5 b4", "f5 d6 c3 f4 c5 b4 b6"])
def test_a_positions_estimate_reads_the_fit_of_its_depth(moves):
    """The values of a minimax of the same evaluation (tests/minimax_reference), mapped by the
    knots of the search's own depth from the side to move; the depths' fits read some apart."""
    game = Game.from_moves(parse_moves(moves))
    board, player, empty = game.board, game.player, 60 - len(game.plies)
    sign = 1 if player == BLACK else -1
    readings = {}
    for depth in (3, 4, 5):
        raw = minimax_reference.minimax(board, player, depth)
        value = Analyst().position_value(board, player, depth)
        assert value.raw == raw
        assert value.discs == pytest.approx(sign * piecewise(KNOTS[depth - 1][empty], sign * raw))
        readings[depth] = [piecewise(KNOTS[fit - 1][empty], sign * raw) for fit in (3, 4, 5)]
    assert any(len({round(r, 6) for r in row}) > 1 for row in readings.values())


@pytest.mark.parametrize(("depth", "fit"), [(16, 16), (17, 15), (18, 16), (19, 15), (24, 16)])
def test_a_search_deeper_than_the_fits_reads_the_deepest_fit_of_its_parity(depth, fit):
    """The evaluation favours the side that made the last move of the searched lines, so a depth
    beyond the fitted ones takes the deepest fit of the same parity (16 is the deepest fitted)."""
    assert len(KNOTS) == 16
    for player, empty, raw in ((BLACK, 30, 150.0), (WHITE, 30, -150.0), (WHITE, 20, 420.0)):
        sign = 1 if player == BLACK else -1
        expected = sign * piecewise(KNOTS[fit - 1][empty], sign * raw)
        other = sign * piecewise(KNOTS[(31 - fit) - 1][empty], sign * raw)
        assert abs(expected - other) > 1e-6  # the two parities' fits read apart here
        assert calibrated(raw, empty, player, depth) == pytest.approx(expected)


def must_pass_position(min_empty: int) -> tuple[list[list[int]], int]:
    """The first position of seeded random games where the side to move must pass, with at least
    `min_empty` empty squares."""
    for seed in range(10_000):
        rng = random.Random(seed)
        game = Game()
        while not game.over() and 60 - len(game.plies) >= min_empty:
            if game.must_pass():
                return game.board, game.player
            game.play(rng.choice(game.legal_moves()))
    raise AssertionError("no such position in the games tried")


def test_a_pass_is_a_ply_of_the_depth():
    """Where the side to move must pass, the value is the opponent's search one ply less, and the
    estimate reads it at that depth (a plain minimax of the same evaluation gives the raw value)."""
    board, player = must_pass_position(16)
    other, empty = 3 - player, sum(row.count(0) for row in board)
    sign = 1 if other == BLACK else -1
    raws = {depth: minimax_reference.minimax(board, other, depth) for depth in (2, 3, 4)}
    assert len(set(raws.values())) == 3  # each depth tells the others apart
    for depth in (3, 4):
        value = Analyst().position_value(board, player, depth)
        assert value.raw == raws[depth - 1]
        assert value.discs == pytest.approx(sign * piecewise(KNOTS[depth - 2][empty], sign * raws[depth - 1]))
