"""`tavrin analyze`: the engine's best moves and value for one position."""

from pathlib import Path

from .display import draw_board
from .engine import best_moves, load_ai_data
from .notation import square_name
from .rules import BLACK, Board, legal_moves, opponent


def run_analyze(board: Board, player: int, depth: int, ai_data: Path) -> int:
    # Reading the AI data lets the answer use what earlier games learnt; the
    # file is not written, so asking about a position never changes it.
    load_ai_data(ai_data)
    moves, value = best_moves(board, player, depth)
    side = "Black (X)" if player == BLACK else "White (O)"
    print(draw_board(board, legal_moves(board, player)))
    print(f"{side} to move, searched to depth {depth}")
    if moves:
        print("Best moves: " + " ".join(square_name(m) for m in moves))
    elif legal_moves(board, opponent(player)):
        print("Best moves: none, the side to move has no legal move and passes")
    else:
        print("Best moves: none, the game is over")
    print(f"Value: {value!r} (black's view: above 0 favours black)")
    return 0
