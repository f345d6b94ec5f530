"""`tavrin play`: a human against the engine in the terminal."""

import random
import sys
from pathlib import Path

from .display import draw_board, result_line
from .engine import choose_move, open_ai_data, save_ai_data
from .notation import parse_square, player_letter, square_name
from .rules import BLACK, Board, Square, legal_moves, opponent, play, score

HELP = """Type a square such as d3 to play there: columns a to h, rows 1 to 8.
Squares marked * are your legal moves. A side with no legal move passes by itself.
'quit' ends the game; the AI data is saved either way."""

class _InputEnded(Exception):
    pass


def _side_name(player: int) -> str:
    return f"{'black' if player == BLACK else 'white'} ({player_letter(player)})"


def _ask_move(board: Board, player: int) -> Square | None:
    """Prompt until the user types a legal move, or 'quit' (None); every other input is explained."""
    legal = legal_moves(board, player)
    listed = " ".join(square_name(m) for m in legal)
    echo = not sys.stdin.isatty()
    while True:
        try:
            line = input(f"Your move ({player_letter(player)}): ")
        except EOFError:
            raise _InputEnded from None
        if echo:
            # Piped input does not show on the terminal; echoing it keeps a transcript readable.
            print(line)
        word = line.strip().lower()
        if not word:
            continue
        if word in ("quit", "exit", "q"):
            return None
        if word in ("help", "?"):
            print(HELP)
            continue
        if word == "pass":
            print(f"You have a legal move, so you cannot pass. Your moves: {listed}")
            continue
        try:
            square = parse_square(word)
        except ValueError as err:
            print(f"{err}.")
            continue
        col, row = square
        if board[row][col]:
            print(f"{square_name(square)} is taken. Your moves: {listed}")
        elif square not in legal:
            print(f"{square_name(square)} turns no disc, so it is not a legal move. Your moves: {listed}")
        else:
            return square


def run_play(depth: int, human: int, board: Board, to_move: int, ai_data: Path, rng: random.Random) -> int:
    engine = opponent(human)
    open_ai_data(ai_data)
    print(f"You play {_side_name(human)}, the engine plays {_side_name(engine)} at depth {depth}.")
    print("Type a move such as d3, 'help' for help or 'quit' to stop.")
    try:
        player = to_move
        while True:
            if not legal_moves(board, player):
                if not legal_moves(board, opponent(player)):
                    break
                who = "You have" if player == human else "The engine has"
                print(f"{who} no legal move: {_side_name(player)} passes.")
                player = opponent(player)
                continue
            if player == human:
                print()
                print(draw_board(board, legal_moves(board, player)))
                answer = _ask_move(board, player)
                if answer is None:
                    print("Game abandoned.")
                    return 0
                play(board, player, answer)
            else:
                square, _value, _spent = choose_move(board, player, depth, rng)
                play(board, player, square)
                print(f"The engine plays {square_name(square)}.")
            player = opponent(player)
    except _InputEnded:
        print("\nInput ended before the game was over.")
        return 1
    finally:
        save_ai_data(ai_data)

    print()
    print(draw_board(board))
    print(result_line(board))
    black, white = score(board)
    mine, theirs = (black, white) if human == BLACK else (white, black)
    print("You win." if mine > theirs else "The engine wins." if theirs > mine else "Nobody wins.")
    return 0
