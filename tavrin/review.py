"""A game's moves set against the best ones: what each move lost, and which were mistakes."""

from dataclasses import dataclass

from .engine import Engine
from .game import Game
from .rules import Square
from .values import value_lost


@dataclass
class MoveReview:
    """One move of a game: who played it, its value, the best move and value, what it lost."""

    number: int
    player: int
    move: Square
    value: float
    best: Square
    best_value: float
    lost: float
    depth: int
    mistake: bool
    exact: bool = False  # solved: the values are exact and `lost` is in discs


def review_game(engine: Engine, game: Game, threshold: float) -> list[MoveReview]:
    """Every move of the game (passes aside), valued with every other move as the engine's
    strength asks; a move losing more than `threshold` is a mistake, and in a solved
    position any move that loses a disc is."""
    reviews: list[MoveReview] = []
    positions = game.positions()
    for number, (ply, (board, player)) in enumerate(zip(game.plies, positions), 1):
        if ply.move is None:
            continue
        rated = engine.move_values(board, player)
        played = dict(rated.values)[ply.move]
        best_square, best = rated.values[0]
        if played == best:
            best_square = ply.move  # the move played was one of the best
        lost = value_lost(best, played, player)
        reviews.append(MoveReview(number, player, ply.move, played, best_square, best, lost, rated.depth,
                                  lost > 0 if rated.exact else lost > threshold, rated.exact))
    return reviews
