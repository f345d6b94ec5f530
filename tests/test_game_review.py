"""tavrin.game_review, the public review of a whole game: exact endgames against a brute-force
solver, the verdicts by the threshold, the board left alone, and bad arguments refused."""

import random

import pytest
from test_api import brute_force

import tavrin
from tavrin import rules
from tavrin.game_review import ANALYSIS_DEPTH, INACCURACY, MISTAKE, review
from tavrin.notation import format_position


def endgame_line(seed: int, empty: int) -> tavrin.Board:
    """A board at `empty` empty squares of a seeded random game, with the rest of that game
    (random moves, passes included) pushed on it."""
    rng = random.Random(seed)
    cells, player = rules.start_board(), rules.BLACK
    while rules.empties(cells) > empty or rules.must_pass(cells, player):
        legal = rules.legal_moves(cells, player)
        if legal:
            rules.play(cells, player, rng.choice(legal))
        player = rules.opponent(player)
    board = tavrin.Board(format_position(cells, player))
    while not board.is_game_over():
        board.push(rng.choice(board.legal_moves) if board.legal_moves else None)
    return board


@pytest.mark.parametrize("seed", [3, 4])
def test_an_endgame_review_is_exact_against_brute_force(seed):
    board = endgame_line(seed, 8)
    before = (board.start_position(), board.move_stack)
    told = []
    reviewed = review(board, threshold=3.0, jobs=2, on_move=told.append)
    assert (board.start_position(), board.move_stack) == before
    replay = tavrin.Board(board.start_position())
    expected = []
    for move in board.move_stack:
        if move is not None:
            cells, player = replay.game().board, replay.turn
            after = {}
            for square in rules.legal_moves(cells, player):
                child = rules.copy_board(cells)
                rules.play(child, player, square)
                after[square] = -brute_force(child, rules.opponent(player))
            loss = max(after.values()) - after[move]
            verdict = MISTAKE if loss > 3.0 else INACCURACY if loss > 0 else None
            expected.append((move, float(loss), verdict))
        replay.push(move)
    assert [(m.move, m.lost, m.verdict) for m in reviewed.moves] == expected
    assert all(m.exact and m.margin == 0.0 for m in told)
    assert told == reviewed.moves
    assert reviewed.mistakes() == [m for m in reviewed.moves if m.verdict == MISTAKE]
    assert sorted(reviewed.of(tavrin.BLACK) + reviewed.of(tavrin.WHITE), key=lambda m: m.number) == reviewed.moves
    assert (reviewed.depth, reviewed.solve, reviewed.jobs, reviewed.time) == (ANALYSIS_DEPTH, 20, 2, None)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"threshold": -1}, "threshold"),
        ({"threshold": float("inf")}, "threshold"),
        ({"depth": 0}, "depth"),
        ({"depth": 61}, "depth"),
        ({"solve": -1}, "solve"),
        ({"jobs": 0}, "jobs"),
        ({"time": 0}, "time"),
        ({"time": True}, "time"),
    ],
)
def test_bad_arguments_are_refused(arguments, message):
    board = tavrin.Board()
    board.push("f5")
    with pytest.raises(ValueError, match=message):
        review(board, **arguments)
    with pytest.raises(ValueError, match="tavrin.Board"):
        review("f5")  # type: ignore[arg-type]
    assert board.move_stack == [(5, 4)]
