"""Plays the fixed-seed self-play games of GAMES in one fresh process and prints, for each,
every decision as (move, value, depth, exact): run as a script by test_decide.py, so that the
learnt table starts empty and sees the same searches in the same order on every run."""

import json
import random
import sys

from tavrin.engine import Engine
from tavrin.game import Game
from tavrin.notation import square_name
from tavrin.strength import Strength

# (depth, seed, solve_empties): shallow and deeper searches, with and without the exact
# endgame, each game on the table that the games before it left.
GAMES = [(1, 1, 16), (2, 7, 16), (3, 11, 0), (4, 5, 16), (5, 3, 12), (6, 2, 16), (7, 9, 18), (4, 5, 16)]


def play(depth: int, seed: int, solve_empties: int) -> list[list[object]]:
    engine = Engine(None, Strength(depth=depth), random.Random(seed), solve_empties, max_memory=None)
    game = Game()
    plies: list[list[object]] = []
    while not game.over():
        d = engine.play(game)
        plies.append([None if d.move is None else square_name(d.move), d.value, d.depth, d.exact])
        engine.between_decisions()
    return plies


if __name__ == "__main__":
    json.dump([play(*g) for g in GAMES], sys.stdout)
