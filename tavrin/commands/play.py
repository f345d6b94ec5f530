"""`tavrin play`: a human against the engine in the terminal."""

import argparse
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .. import options
from ..depth_reports import Solved, report_depths
from ..display import draw_board, result_line, use_colour
from ..engine import Engine
from ..estimate import format_estimate, searched
from ..game import Game
from ..ggf import add_record, record_tags
from ..notation import parse_side, parse_square, player_letter, side_name, square_name
from ..rules import BLACK, Board, opponent, winner
from ..signals import EXIT_INTERRUPTED, EXIT_TERMINATED, Terminated
from ..start import Start

HELP = """Commands:
  d3        play on a square: columns a to h, rows 1 to 8 (squares marked * on the board)
  hint      every legal move with its value in discs, best first; = marks the equally best
  undo      take back your last move and the engine's reply (again and again, back to the start)
  redo      replay what undo took back
  moves     the moves of the game so far
  position  the position as one line (for --position or analyze)
  board     draw the board again
  help      this list
  quit      stop the game (it is still recorded and the AI data saved)
A side with no legal move passes by itself. Values are the final disc margin expected,
from black's side: "black +3.5" leans to black by three or four discs."""


class _InputEnded(Exception):
    pass


class _Stopped(Exception):
    pass


def _side_label(player: int) -> str:
    return f"{side_name(player)} ({player_letter(player)})"


class _Session:
    def __init__(self, game: Game, human: int, engine: Engine) -> None:
        self.game = game
        self.human = human
        self.engine = engine
        self.colour = use_colour()
        self.echo = not sys.stdin.isatty()
        # The position the engine is thinking about and since when; what its status line shows.
        self._thinking: tuple[Board, int, float] | None = None
        self._live = sys.stdout.isatty()
        self._shown = False
        if self._live:
            report_depths(engine, self._depth_done, self._solve_done)
        self.commands: dict[str, Callable[[], None]] = {
            "hint": self.hint,
            "undo": self.undo,
            "redo": self.redo,
            "moves": self.moves,
            "position": self.position,
            "board": self.board,
            "help": self.help,
            "?": self.help,
        }

    # Drawing.
    # The status line while the engine thinks: at a terminal only, rewritten in place.
    def _status(self, text: str) -> None:
        if self._live and (text or self._shown):
            sys.stdout.write("\r\033[K" + text)
            sys.stdout.flush()
            self._shown = bool(text)

    def _depth_done(self, depth: int, result: Any) -> None:
        if self._thinking is None or not isinstance(result, tuple) or not result[0]:
            return
        board, player, began = self._thinking
        moves, _, value = result
        estimate = searched(value, board, player, depth)
        self._status(
            f"  thinking: depth {depth}, {square_name(moves[0])} {format_estimate(estimate)}, "
            f"{time.perf_counter() - began:.1f} s"
        )

    def _solve_done(self, board: Board, player: int, solution: Solved) -> None:
        if self._thinking is not None:
            self._status(f"  solved exactly: {solution.nodes:,} positions, {solution.seconds:.1f} s")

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
        rated = self.engine.move_values(game.board, game.player)
        how = "solved exactly" if rated.exact else f"depth {rated.depth}"
        print(f"Your moves, best first ({how}, values in discs from black's side; = equally best):")
        for square, value in rated.values:
            print(f"  {square_name(square)} {'=' if value.raw == rated.best.raw else ' '} {format_estimate(value)}")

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
                self._thinking = (game.board, game.player, time.perf_counter())
                try:
                    decision = self.engine.play(game)
                finally:
                    self._thinking = None
                    self._status("")
                assert decision.move is not None and decision.estimate is not None
                how = "solved" if decision.exact else f"depth {decision.depth}"
                print(
                    f"The engine plays {square_name(decision.move)}: "
                    f"{format_estimate(decision.estimate)}, {how}, {decision.seconds:.2f} s."
                )
                self.engine.between_decisions()


def run_play(engine: Engine, human: int, start: Start, record: Path) -> int:
    game = start.game
    engine_side = opponent(human)
    session = _Session(game, human, engine)
    if sys.stdin.isatty():
        import readline  # noqa: F401  (line editing and history for input())
    strength = engine.strength.describe()
    status = 0
    with engine:
        print(f"You play {_side_label(human)}, the engine plays {_side_label(engine_side)} at {strength}.")
        print("Type a move such as d3, 'hint', 'undo', 'help' for all commands, or 'quit' to stop.")
        try:
            session.run()
        except _Stopped:
            print("Game stopped.")
        except _InputEnded:
            print("\nInput ended before the game was over.")
            status = 1
        except KeyboardInterrupt:
            print("\nInterrupted.")
            status = EXIT_INTERRUPTED
        except Terminated:
            print("\nTerminated.")
            status = EXIT_TERMINATED

    names = {human: "you", engine_side: f"tavrin ({strength})"}
    tags = dict(start.tags)
    tags.update(record_tags(names[BLACK], names[opponent(BLACK)]))
    print()
    if game.over():
        last = game.last()
        print(
            draw_board(
                game.board, last=last.move if last else None, turned=last.turned if last else (), colour=session.colour
            )
        )
        print(result_line(game.board))
        side = winner(game.board)
        print("Nobody wins." if side is None else "You win." if side == human else "The engine wins.")
    print(f"Moves: {game.record() or '(none)'}")
    print(f"Final position: {game.position_line()}")
    if add_record(record, game, tags):
        print(f"Game record added to {record}")
    return status


GAMES_FILE = "games.ggf"


def _side(text: str) -> int:
    try:
        return parse_side(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a side: give black, white, x or o") from None


def add_parser(commands: Any) -> None:
    play = commands.add_parser("play", help="play against the engine")
    options.add_strength(play)
    options.add_solve(play)
    options.add_ai_data(play)
    options.add_ai_data_limit(play)
    options.add_max_memory(play)
    play.add_argument(
        "--color",
        type=_side,
        default="black",
        metavar="SIDE",
        help="your side: black or white (also x or o; default black)",
    )
    options.add_seed(play)
    options.add_start(play)
    play.add_argument(
        "--record",
        type=Path,
        default=None,
        metavar="PATH",
        help=f"add the game to this GGF file (default {GAMES_FILE} beside the AI data)",
    )
    play.set_defaults(func=command)


def command(args: argparse.Namespace) -> int:
    # play shows its first prompt while a large file loads (the others need the table at once),
    # and, for a player at a terminal, ends at once while a process of its own saves.
    engine = options.playing_engine(args, options.seed(args), background=True)
    start = options.start(args)
    record = args.record if args.record is not None else options.ai_data_path(args).parent / GAMES_FILE
    return run_play(engine, args.color, start, record)
