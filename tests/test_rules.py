import random

import pytest
import rust_reversi

import _tavrin
from tavrin.notation import format_position, parse_position, parse_square, square_name
from tavrin.rules import (
    BLACK,
    WHITE,
    flips,
    game_over,
    legal_moves,
    must_pass,
    next_to_move,
    opponent,
    play,
    score,
    start_board,
)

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
        board = start_board()
        turn: int | None = BLACK
        while turn is not None:
            player = turn
            legal = legal_moves(board, player)
            found = _tavrin.minimax_moves(board, player, 1, -INF, INF)["moves"]
            assert found and set(found) <= set(legal), format_position(board, player)
            if not legal_moves(board, opponent(player)):
                assert _tavrin.minimax_moves(board, opponent(player), 1, -INF, INF)["moves"] == []
            play(board, player, rng.choice(legal))
            turn = next_to_move(board, player)
        assert legal_moves(board, BLACK) == legal_moves(board, WHITE) == []


def perft(board, player, depth):
    """Leaves `depth` plies below, a pass taking a ply and a finished game being a leaf.

    The last ply is counted from the move list rather than played out, which keeps
    depth 8 within seconds in pure Python."""
    moves = legal_moves(board, player)
    if not moves:
        if not legal_moves(board, opponent(player)):
            return 1
        return 1 if depth == 1 else perft(board, opponent(player), depth - 1)
    if depth == 1:
        return len(moves)
    total = 0
    for move in moves:
        child = [row[:] for row in board]
        play(child, player, move)
        total += perft(child, opponent(player), depth - 1)
    return total


@pytest.mark.parametrize(
    ("depth", "leaves"),
    list(enumerate([4, 12, 56, 244, 1396, 8200, 55092, 390216], 1)),
)
def test_perft_from_the_start(depth, leaves):
    assert perft(start_board(), BLACK, depth) == leaves


def test_rules_agree_with_an_independent_library_along_random_games():
    # rust-reversi is written apart from these rules; along seeded random games
    # both must see the same legal moves, the same discs turned by every one of
    # them, the same passes and the same end.
    turns = {BLACK: rust_reversi.Turn.BLACK, WHITE: rust_reversi.Turn.WHITE}
    rng = random.Random(20261216)
    positions = 0
    for _ in range(60):
        board, player = start_board(), BLACK
        while True:
            oracle = rust_reversi.Board()
            oracle.set_board_str(format_position(board, player).split()[0], turns[player])
            legal = legal_moves(board, player)
            assert [8 * r + c for c, r in legal] == sorted(oracle.get_legal_moves_vec()), format_position(board, player)
            assert oracle.is_game_over() == (not legal and not legal_moves(board, opponent(player)))
            assert oracle.is_pass() == (not legal)
            assert must_pass(board, player) == (oracle.is_pass() and not oracle.is_game_over())
            assert game_over(board) == oracle.is_game_over()
            for c, r in legal:
                mine, theirs = [row[:] for row in board], oracle.clone()
                play(mine, player, (c, r))
                theirs.do_move(8 * r + c)
                assert format_position(mine, player).split()[0] == theirs.get_board_line()
            positions += 1
            if oracle.is_game_over():
                break
            if legal:
                play(board, player, rng.choice(legal))
            player = opponent(player)
    assert positions > 3000
