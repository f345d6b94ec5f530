"""`tavrin play`: a human against the engine in the terminal."""

import random
import sys
from collections.abc import Callable
from datetime import UTC, datetime
from pathlib import Path

from .display import draw_board, result_line, use_colour
from .engine import decide, move_values_within, open_ai_data, save_ai_data
from .game import Game
from .ggf import format_game
from .notation import parse_square, player_letter, side_name, square_name
from .options import Start, Strength
from .rules import BLACK, opponent, winner
from .values import format_value

HELP = """Commands:
  d3        play on a square: columns a to h, rows 1 to 8 (squares marked * on the board)
  hint      every legal move with its value, best first; = marks the equally best
  undo      take back your last move and the engine's reply (again and again, back to the start)
  redo      replay what undo took back
  moves     the moves of the game so far
  position  the position as one line (for --position or analyze)
  board     draw the board again
  help      this list
  quit      stop the game (it is still recorded and the AI data saved)
A side with no legal move passes by itself. Values are from black's side."""


class _InputEnded(Exception):
    pass


class _Stopped(Exception):
    pass


def _side_label(player: int) -> str:
    return f"{side_name(player)} ({player_letter(player)})"


def game_tags(black: str, white: str) -> dict[str, str]:
    return {"PC": "tavrin", "DT": datetime.now(UTC).strftime("%Y.%m.%d_%H:%M:%S.UTC"), "PB": black, "PW": white}


def append_record(path: Path, line: str) -> bool:
    """Add one game to a GGF file (one game a line); a failure is told, not raised."""
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        # One write of one whole line: a reader never sees half a game.
        with open(path, "a", encoding="utf-8") as out:
            out.write(line + "\n")
        return True
    except OSError as err:
        print(f"tavrin: warning: the game record was not written to {path}: {err.strerror or err}", file=sys.stderr)
        return False


class _Session:
    def __init__(self, game: Game, human: int, strength: Strength, rng: random.Random) -> None:
        self.game = game
        self.human = human
        self.strength = strength
        self.rng = rng
        self.colour = use_colour()
        self.echo = not sys.stdin.isatty()
        self.commands: dict[str, Callable[[], None]] = {
            "hint": self.hint, "undo": self.undo, "redo": self.redo, "moves": self.moves,
            "position": self.position, "board": self.board, "help": self.help, "?": self.help,
        }

    # Drawing.
    def board(self) -> None:
        game = self.game
        last = game.last()
        marks = game.legal_moves() if game.player == self.human else []
        print(draw_board(game.board, marks, last.move if last else None, last.turned if last else (), self.colour))

    def help(self) -> None:
        print(HELP)

    def moves(self) -> None:
        print(f"Moves: {self.game.record() or '(none yet)'}")

    def position(self) -> None:
        print(f"Position: {self.game.position_line()}")

    def hint(self) -> None:
        game = self.game
        values, depth = move_values_within(game.board, game.player, self.strength.depth, self.strength.seconds)
        best = values[0][1]
        print(f"Your moves, best first (depth {depth}, values from black's side; = equally best):")
        for square, value in values:
            print(f"  {square_name(square)} {'=' if value == best else ' '} {format_value(value)}")

    # Moving back and forth.
    def undo(self) -> None:
        game = self.game
        mine = [i for i, ply in enumerate(game.plies) if ply.player == self.human and ply.move is not None]
        if not mine:
            print("Nothing to undo: you have made no move yet.")
            return
        game.go_to(mine[-1])
        print(f"Undone: back to move {len(game.plies) + 1}, you to move.")

    def redo(self) -> None:
        game = self.game
        if not game.can_redo():
            print("Nothing to redo.")
            return
        game.redo()
        while game.can_redo() and (game.player != self.human or game.must_pass()):
            game.redo()
        print(f"Redone: {len(game.plies)} moves on the board.")

    # Turns.
    def ask(self) -> None:
        """Prompt until the user makes a move (played here), or raise _Stopped or _InputEnded."""
        game = self.game
        legal = game.legal_moves()
        listed = " ".join(square_name(m) for m in legal)
        while True:
            try:
                line = input(f"Your move ({player_letter(game.player)}): ")
            except EOFError:
                raise _InputEnded from None
            if self.echo:
                # Piped input does not show on the terminal; echoing it keeps a transcript readable.
                print(line)
            word = line.strip().lower()
            if not word:
                continue
            if word in ("quit", "exit", "q"):
                raise _Stopped
            if word in self.commands:
                before = len(game.plies)
                self.commands[word]()
                if len(game.plies) != before:
                    return  # undo or redo moved the game: the turn loop takes it from there
                continue
            if word in ("pass", "pa"):
                print(f"You have a legal move, so you cannot pass. Your moves: {listed}")
                continue
            try:
                square = parse_square(word)
            except ValueError as err:
                print(f"{err}; 'help' lists the commands.")
                continue
            col, row = square
            if game.board[row][col]:
                print(f"{square_name(square)} is taken. Your moves: {listed}")
            elif square not in legal:
                print(f"{square_name(square)} turns no disc, so it is not a legal move. Your moves: {listed}")
            else:
                game.play(square)
                return

    def engine_move(self) -> None:
        game = self.game
        decision = decide(game.board, game.player, self.strength.depth, self.strength.seconds)
        square = decision.choose(self.rng)
        game.play(square, decision.value, decision.seconds)
        print(f"The engine plays {square_name(square)}: {format_value(decision.value)}, "
              f"depth {decision.depth}, {decision.seconds:.2f} s.")

    def run(self) -> None:
        game = self.game
        while not game.over():
            if game.must_pass():
                who = "You have" if game.player == self.human else "The engine has"
                print(f"{who} no legal move: {_side_label(game.player)} passes.")
                game.auto_pass()
            elif game.player == self.human:
                print()
                self.board()
                self.ask()
            else:
                self.engine_move()


def run_play(strength: Strength, human: int, start: Start, ai_data: Path, rng: random.Random,
             record: Path) -> int:
    game = start.game
    engine = opponent(human)
    session = _Session(game, human, strength, rng)
    if sys.stdin.isatty():
        import readline  # noqa: F401  (line editing and history for input())
    open_ai_data(ai_data)
    print(f"You play {_side_label(human)}, the engine plays {_side_label(engine)} at {strength.describe()}.")
    print("Type a move such as d3, 'hint', 'undo', 'help' for all commands, or 'quit' to stop.")
    status = 0
    try:
        session.run()
    except _Stopped:
        print("Game stopped.")
    except _InputEnded:
        print("\nInput ended before the game was over.")
        status = 1
    except KeyboardInterrupt:
        print("\nInterrupted.")
        status = 130
    finally:
        save_ai_data(ai_data)

    names = {human: "you", engine: f"tavrin ({strength.describe()})"}
    tags = dict(start.tags)
    tags.update(game_tags(names[BLACK], names[opponent(BLACK)]))
    print()
    if game.over():
        last = game.last()
        print(draw_board(game.board, last=last.move if last else None, turned=last.turned if last else (),
                         colour=session.colour))
        print(result_line(game.board))
        side = winner(game.board)
        print("Nobody wins." if side is None else "You win." if side == human else "The engine wins.")
    print(f"Moves: {game.record() or '(none)'}")
    print(f"Final position: {game.position_line()}")
    if append_record(record, format_game(game, tags)):
        print(f"Game record added to {record}")
    return status
