"""A game's moves set against the best ones: what each move lost, and which were mistakes."""

from collections.abc import Callable
from dataclasses import dataclass

from .engine import Engine
from .estimate import Estimate, lost
from .game import Game
from .rules import Square
from .strength import DEFAULT_DEPTH

# A move that loses more than this many discs against the best move is a mistake: above the
# step of the estimates between moves of like value, below what a lost corner costs.
DEFAULT_THRESHOLD = 4.0


@dataclass
class MoveReview:
    """One move of a game: who played it, its value, the best move and value, and the discs
    it lost against the best (from the mover's side)."""

    number: int
    player: int
    move: Square
    value: Estimate
    best: Square
    best_value: Estimate
    lost: float
    depth: int
    mistake: bool

    @property
    def exact(self) -> bool:
        """Solved: the values are exact results."""
        return self.value.exact and self.best_value.exact


def analysis_depth(engine: Engine) -> int:
    """The one depth of a whole game's analysis: the strength's, DEFAULT_DEPTH with a time budget alone."""
    return engine.strength.depth if engine.strength.depth is not None else DEFAULT_DEPTH


def review_game(engine: Engine, game: Game, threshold: float, depth: int | None = None,
                reviewed: Callable[[MoveReview], None] | None = None) -> list[MoveReview]:
    """Every move of the game (passes aside), valued with every other move of its position at
    one depth (`depth`, else analysis_depth), where the position is not solved exactly; a move
    losing more than `threshold` discs is a mistake, and in a solved position any move that
    loses a disc is.  `reviewed` is told of each move as it is done."""
    depth = depth if depth is not None else analysis_depth(engine)
    reviews: list[MoveReview] = []
    positions = game.positions()
    for number, (ply, (board, player)) in enumerate(zip(game.plies, positions), 1):
        if ply.move is None:
            continue
        rated = engine.move_values(board, player, depth)
        played = dict(rated.values)[ply.move]
        best_square, best = rated.values[0]
        if played.raw == best.raw:
            best_square = ply.move  # the move played was one of the best
        loss = lost(best, played, player)
        review = MoveReview(number, player, ply.move, played, best_square, best, loss, rated.depth,
                            loss > 0 if rated.exact else loss > threshold)
        reviews.append(review)
        if reviewed is not None:
            reviewed(review)
    return reviews
