import random

import _tavrin
import pytest

from tavrin.notation import format_position, parse_position, parse_square, square_name
from tavrin.rules import BLACK, WHITE, flips, legal_moves, next_to_move, opponent, play, score, start_board

INF = float("inf")


def test_start_position_moves_and_flips():
    board = start_board()
    assert [square_name(m) for m in legal_moves(board, BLACK)] == ["d3", "c4", "f5", "e6"]
    assert [square_name(m) for m in legal_moves(board, WHITE)] == ["e3", "f4", "c5", "d6"]
    assert play(board, BLACK, parse_square("d3")) == [parse_square("d4")]
    assert score(board) == (4, 1)
    with pytest.raises(ValueError):
        play(board, WHITE, parse_square("a1"))
    assert score(board) == (4, 1)


def test_flips_follow_direction_order_nearest_first():
    # Runs to the right, downwards and to the left capture; the white disc
    # above is followed by an empty cell and stays.
    board, _ = parse_position("-" * 64 + " X")
    for name in ("e4", "f4", "d5", "c4", "d3"):
        col, row = parse_square(name)
        board[row][col] = WHITE
    for name in ("g4", "d6", "b4"):
        col, row = parse_square(name)
        board[row][col] = BLACK
    assert [square_name(s) for s in flips(board, BLACK, parse_square("d4"))] == ["e4", "f4", "d5", "c4"]
    assert legal_moves(board, BLACK) == [parse_square("d4")]


def test_pass_and_game_end():
    # White has no move here, black has one; after it nobody can move.
    board, _ = parse_position("XO" + "-" * 62 + " O")
    assert legal_moves(board, WHITE) == []
    assert next_to_move(board, BLACK) == BLACK
    board[0][2] = WHITE
    assert next_to_move(board, WHITE) == BLACK
    play(board, BLACK, parse_square("d1"))
    assert next_to_move(board, BLACK) is None
    assert score(board) == (4, 0)


def test_engine_moves_are_legal_along_random_games():
    # The engine and these rules are written apart: along seeded random games
    # the engine's best moves must be legal here, and it must answer no move
    # exactly for a side that has none here.
    rng = random.Random(20261216)
    for _ in range(6):
        board, player = start_board(), BLACK
        while player is not None:
            legal = legal_moves(board, player)
            found = _tavrin.minimax_moves(board, player, 1, -INF, INF)["moves"]
            assert found and set(found) <= set(legal), format_position(board, player)
            if not legal_moves(board, opponent(player)):
                assert _tavrin.minimax_moves(board, opponent(player), 1, -INF, INF)["moves"] == []
            play(board, player, rng.choice(legal))
            player = next_to_move(board, player)
        assert legal_moves(board, BLACK) == legal_moves(board, WHITE) == []
