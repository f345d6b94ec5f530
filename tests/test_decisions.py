"""The engine's decisions against a plain minimax of the same evaluation (tests/minimax_reference):
the moves it chooses are the minimax's best, never a move whose search only bounded the value."""

import random

import pytest

from tavrin.engine import Engine
from tavrin.rules import BLACK, Board, empties, legal_moves, opponent, play, start_board
from tavrin.strength import Strength

import minimax_reference


def random_position(seed: int, empty: int) -> tuple[Board, int]:
    """A seeded random game played to `empty` empty squares, a side to move with a move."""
    rng = random.Random(seed)
    board, player = start_board(), BLACK
    while empties(board) > empty:
        moves = legal_moves(board, player)
        if not moves:
            player = opponent(player)
            assert legal_moves(board, player), "the game ended early: choose another seed"
            continue
        play(board, player, rng.choice(moves))
        player = opponent(player)
    if not legal_moves(board, player):
        player = opponent(player)
    return board, player


# (seed, empty squares, depth). Searched to the end, many moves fail low on a bound that equals
# the best value, and the search lists them beside the best (seeds 4, 10, 19, 51, 57: the
# listed moves lose discs); midgame positions where the values are weighted sums.
POSITIONS = [(4, 9, 9), (10, 8, 8), (19, 8, 8), (51, 9, 9), (57, 8, 8), (1, 50, 4), (2, 52, 3)]


@pytest.mark.parametrize(("seed", "empty", "depth"), POSITIONS)
def test_decisions_are_the_best_moves_of_the_minimax(seed, empty, depth):
    board, player = random_position(seed, empty)
    best, value = minimax_reference.best_moves(board, player, depth)
    engine = Engine(strength=Strength(depth), solve_empties=0, max_memory=None, rng=random.Random(seed))
    for _ in range(2):  # the second from what the first left in the table
        decision = engine.decide(board, player)
        assert decision.value == value and decision.depth == depth
        assert decision.moves and set(decision.moves) <= best, (decision.moves, best, decision.listed)
        assert decision.move in best
