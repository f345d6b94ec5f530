"""Search results and what the searches leave in the transposition table."""

import math
import os

import pytest

import _tavrin
from tavrin.rules import copy_board, play

from conftest import INF, bits, position_key, run_python, start_board

START_MOVES = [(3, 2), (2, 3), (5, 4), (4, 5)]
E, L, U = ord("E"), ord("L"), ord("U")


def after(board, player, square):
    b = copy_board(board)
    play(b, player, square)
    return b


def test_start_position_values_depth_one_and_two(engine):
    assert _tavrin.minimax_moves(start_board(), 1, 1, -INF, INF) == {"moves": START_MOVES, "val": -35.53583333333333}
    engine.reset()
    assert _tavrin.minimax_moves(start_board(), 1, 2, -INF, INF) == {"moves": START_MOVES, "val": -14.566666666666666}


def test_depth_zero_is_the_static_value_and_touches_no_table(engine):
    before = engine.snapshot()
    board = start_board()
    board[2][3] = board[3][3] = 1
    for player in (0, 1, 2):
        assert _tavrin.minimax_moves(board, player, 0, -INF, INF) == {"moves": [], "val": -35.53583333333333}
    assert _tavrin.minimax_moves([[0] * 8] * 8, 2, 3, -INF, INF) == {"moves": [], "val": 0.0}
    assert engine.snapshot() == before


def test_depth_one_stores_one_exact_root_entry(engine):
    ai = engine.state()
    _tavrin.minimax_moves(start_board(), 1, 1, -INF, INF)
    table = engine.state().table()
    assert table == {position_key(ai, start_board(), 1): (bits(-35.53583333333333), E, 1, tuple(START_MOVES))}


def test_depth_two_stores_root_and_four_children(engine):
    ai = engine.state()
    _tavrin.minimax_moves(start_board(), 1, 2, -INF, INF)
    v = bits(-14.566666666666666)
    s = start_board()
    expected = {
        position_key(ai, s, 1): (v, E, 2, tuple(START_MOVES)),
        position_key(ai, after(s, 1, (3, 2)), 2): (v, E, 1, ((2, 2),)),
    }
    table = engine.state().table()
    for square in [(2, 3), (5, 4), (4, 5)]:
        key = position_key(ai, after(s, 1, square), 2)
        entry = table[key]
        assert entry[:3] == (v, U, 1) and len(entry[3]) == 1
        expected[key] = entry
    assert table == expected


def test_repeated_call_is_answered_the_same(engine):
    board = [
        [0, 0, 0, 0, 0, 0, 0, 0],
        [0, 0, 0, 0, 0, 0, 0, 0],
        [0, 0, 2, 1, 1, 0, 0, 0],
        [0, 0, 0, 2, 1, 0, 0, 0],
        [0, 0, 0, 1, 2, 2, 0, 0],
        [0, 0, 1, 0, 0, 0, 0, 0],
        [0, 0, 0, 0, 0, 0, 0, 0],
        [0, 0, 0, 0, 0, 0, 0, 0],
    ]
    first = _tavrin.minimax_moves(board, 2, 4, -INF, INF)
    size = len(engine.state().records)
    assert _tavrin.minimax_moves(board, 2, 4, -INF, INF) == first
    assert len(engine.state().records) == size


def crafted(engine, flag, depth, value=7.25, moves=((7, 7), (0, 0))):
    """Loads known keys and one entry for the start position, black to move."""
    ai = engine.state()
    ai.records = [(position_key(ai, start_board(), 1), bits(value), flag, depth, tuple(moves))]
    engine.load(ai)
    return ai


@pytest.mark.parametrize(
    "flag, stored_depth, depth, alpha, beta, answered",
    [
        (E, 5, 3, -INF, INF, True),  # deep enough exact entry answers
        (E, 3, 5, -INF, INF, False),  # too shallow: searched and overwritten
        (E, -1, 1, -INF, INF, False),  # depths compare signed
        (L, 9, 2, -INF, 7.25, True),  # lower bound at beta
        (L, 9, 2, -INF, 7.0, True),
        (L, 9, 2, -INF, 8.0, False),  # lower bound below beta only narrows
        (U, 9, 2, 7.25, INF, True),  # upper bound at alpha
        (U, 9, 2, 6.0, INF, False),
        (ord("x"), 9, 2, -INF, INF, False),  # a foreign flag narrows nothing
        (ord("x"), 9, 2, 3.0, 3.0, True),  # but answers an empty window
    ],
)
def test_probe_of_stored_entries(engine, flag, stored_depth, depth, alpha, beta, answered):
    ai = crafted(engine, flag, stored_depth)
    result = _tavrin.minimax_moves(start_board(), 1, depth, alpha, beta)
    entry = engine.state().table()[position_key(ai, start_board(), 1)]
    if answered:
        # Stored moves come back as they are, legal on this board or not.
        assert result == {"moves": [(7, 7), (0, 0)], "val": 7.25}
        assert entry == (bits(7.25), flag, stored_depth, ((7, 7), (0, 0)))
    else:
        assert result["val"] != 7.25
        assert entry[2] == depth and set(result["moves"]) <= set(START_MOVES)


def test_narrowed_window_does_not_decide_the_stored_flag(engine):
    # The stored lower bound 10 raises working alpha to 10, and every move then
    # fails low against it; the store judges the best value against the
    # caller's window (-50, 50) instead, so the root is stored exact.
    ai = crafted(engine, L, 9, value=10.0)
    result = _tavrin.minimax_moves(start_board(), 1, 2, -50.0, 50.0)
    assert -50.0 < result["val"] < 10.0
    entry = engine.state().table()[position_key(ai, start_board(), 1)]
    assert entry[:3] == (bits(result["val"]), E, 2)


def test_flags_follow_the_callers_window(engine):
    for alpha, beta, flag in [(-100.0, -20.0, L), (-14.566666666666666, 0.0, U), (-20.0, 0.0, E)]:
        ai = engine.reset()
        result = _tavrin.minimax_moves(start_board(), 1, 2, alpha, beta)
        entry = engine.state().table()[position_key(ai, start_board(), 1)]
        assert entry[0] == bits(result["val"]) and entry[1] == flag, (alpha, beta)


def test_nan_window_searches_without_cutoffs(engine):
    result = _tavrin.minimax_moves(start_board(), 1, 2, math.nan, math.nan)
    assert result == {"moves": START_MOVES, "val": -14.566666666666666}


def test_search_before_any_init_draws_keys_first(tmp_path):
    path = tmp_path / "ai.bin"
    out = run_python(
        "import _tavrin, sys\n"
        "from conftest import parse_ai_data, start_board\n"
        "def keys():\n"
        "    _tavrin.save(sys.argv[1])\n"
        "    ai = parse_ai_data(open(sys.argv[1], 'rb').read())\n"
        "    return set(ai.zob_b + ai.zob_w + [ai.player_b, ai.player_w]), len(ai.records)\n"
        "print(keys())\n"
        "_tavrin.minimax_moves(start_board(), 1, 3, float('-inf'), float('inf'))\n"
        "drawn, records = keys()\n"
        "print(len(drawn), records > 1)\n",
        path,
        cwd=os.path.dirname(__file__),
    )
    assert out.stdout.splitlines() == ["({0}, 0)", "130 True"]
