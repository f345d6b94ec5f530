"""What the web page is shown of a game: one view, as JSON, of the board, the line, the engine's
answer and progress, the hints and the analysis with its graph.

The line is replayed once per view: the positions of the whole line (undone moves
included) serve both the analysis of each move and the graph."""

from typing import TYPE_CHECKING, Any

from .estimate import Estimate, finished, format_estimate
from .game import Game, Ply
from .notation import format_position, move_name, side_name
from .review import MoveReview
from .rules import Board, final_margin, game_over, score
from .values import format_discs, outcome

if TYPE_CHECKING:
    from .webgames import WebGame

__all__ = ["game_view", "played_line", "result_text", "whole_line"]


def played_line(game: Game) -> list[Ply]:
    """The game's line: the moves on the board, then those undone (which redo plays again)."""
    return game.plies + game.redo_plies()


def whole_line(game: Game) -> Game:
    """The game with every move of its line on the board, those undone included."""
    copy = game.copy()
    copy.go_to(len(played_line(game)))
    return copy


def _ply_json(number: int, ply: Ply) -> dict[str, Any]:
    return {
        "n": number,
        "side": side_name(ply.player),
        "move": move_name(ply.move),
        "value": None if ply.value is None else format_discs(ply.value, ply.exact),
        "seconds": ply.seconds,
    }


def result_text(board: Board) -> str:
    black, white = score(board)
    return f"Game over: black {black}, white {white}, {outcome(final_margin(board), 'a draw')}."


def _hint_text(value: Estimate) -> str:
    """The short number written on a square: discs from black's side, as everywhere (+ black
    ahead, − white ahead); whole discs when exact, forced or rough, else one decimal."""
    places = 0 if value.exact or value.forced or value.rough else 1
    text = f"{value.discs:+.{places}f}"
    return "0" if float(text) == 0 else text.replace("-", "\u2212")


def _review_json(number: int, review: MoveReview) -> dict[str, Any]:
    return {
        "n": number,
        "side": side_name(review.player),
        "move": move_name(review.move),
        "discs": review.value.discs,
        "value": format_estimate(review.value),
        "best": move_name(review.best),
        "best_value": format_estimate(review.best_value),
        "lost": review.lost,
        "mistake": review.mistake,
        "exact": review.exact,
    }


def game_view(web: "WebGame") -> dict[str, Any]:
    """The page's view of a game: everything it draws."""
    game = web.game
    line = played_line(game)
    positions = whole_line(game).positions()
    reviews = _reviews(web, line, positions)
    last = game.last()
    black, white = score(game.board)
    view: dict[str, Any] = {
        "id": web.id,
        "board": [row[:] for row in game.board],
        "side": side_name(game.player),
        "engine": "none" if web.engine is None else side_name(web.engine),
        "legal": [move_name(m) for m in game.legal_moves()],
        "over": game.over(),
        "counts": {"black": black, "white": white},
        "last": None if last is None else move_name(last.move),
        "turned": [] if last is None else [move_name(s) for s in last.turned],
        "ply": len(game.plies),
        "line": [_ply_json(n, p) for n, p in enumerate(line, 1)],
        "position": game.position_line(),
        "graph": _graph(line, positions, reviews),
        "analysis": None
        if web.analysis_depth is None
        else {
            "depth": web.analysis_depth,
            "moves": [None if r is None else _review_json(n, r) for n, r in enumerate(reviews, 1)],
        },
        "answer": web.answer,
        "messages": web.messages,
        "thinking": web.thinking,
        # depth, line (the best move first), value, nodes (None where not counted), exact, seconds.
        "progress": web.progress if web.thinking else None,
        "result": result_text(game.board) if game.over() else None,
        "hints": None,
    }
    if web.hints is not None:
        best = web.hints[0][1] if web.hints else None
        view["hints"] = [
            {
                "square": move_name(m),
                "text": _hint_text(v),
                "value": format_estimate(v),
                "best": best is not None and v.raw == best.raw,
                "final": v.exact,
            }
            for m, v in web.hints
        ]
    return view


def _reviews(web: "WebGame", line: list[Ply], positions: list[tuple[Board, int]]) -> list[MoveReview | None]:
    """The analysis of each ply of the line, None for a pass or a move not analysed."""
    return [
        web.analysis.get((format_position(board, player), ply.move)) if ply.move is not None else None
        for ply, (board, player) in zip(line, positions)
    ]


def _graph(line: list[Ply], positions: list[tuple[Board, int]], reviews: list[MoveReview | None]) -> list[float | None]:
    """The value of each position of the line in discs, black's view, from the analysis at
    its one depth: before the first move, the best move's value; after a move, that move's;
    a pass keeps the value before it, and a finished game has its result.  None where the
    analysis has not reached."""
    points: list[float | None] = []
    for n, (board, _) in enumerate(positions):
        if game_over(board):
            points.append(finished(board).discs)
        elif n == 0:
            first = reviews[0] if reviews else None
            points.append(None if first is None else first.best_value.discs)
        elif line[n - 1].move is None:
            points.append(points[-1])
        else:
            review = reviews[n - 1]
            points.append(None if review is None else review.value.discs)
    return points
