"""`tavrin play`: a human against the engine in the terminal."""

import argparse
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .. import BLACK, EMPTY, WHITE, Board, Engine, Game, Info, Limit, Score, append_games, options
from ..notation import format_moves, parse_side, parse_square, player_letter, side_name, square_name
from ..signals import EXIT_INTERRUPTED, EXIT_TERMINATED, Terminated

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


def _opponent(player: int) -> int:
    return WHITE if player == BLACK else BLACK


class _Session:
    def __init__(self, board: Board, human: int, engine: Engine, limit: Limit) -> None:
        self.game = board
        self.human = human
        self.engine = engine
        self.limit = limit
        self.colour = options.use_colour()
        self.echo = not sys.stdin.isatty()
        # The furthest the game went before undo took moves back: what redo replays, each move
        # with the score and time it was played with.  Its moves begin with the game's; None
        # when there is nothing to redo.
        self._ahead: Board | None = None
        # Whether the engine is thinking (its status line shows then), at a terminal only.
        self._thinking = False
        self._live = sys.stdout.isatty()
        self._shown = False
        if self._live:
            engine.on_info = self._depth_done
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

    def _depth_done(self, info: Info) -> None:
        """A finished depth of the engine's search, or its exact solve."""
        if not self._thinking:
            return
        nodes = f"{info.nodes:,} positions, " if info.nodes is not None else ""
        if info.exact:
            self._status(f"  solved exactly: {nodes}{info.seconds:.1f} s")
        elif info.move is not None:
            self._status(
                f"  thinking: depth {info.depth}, {square_name(info.move)} {info.score}, {nodes}{info.seconds:.1f} s"
            )

    def board(self) -> None:
        game = self.game
        print(game.draw(marks=game.turn == self.human, colour=self.colour))

    def help(self) -> None:
        print(HELP)

    def moves(self) -> None:
        print(f"Moves: {format_moves(self.game.move_stack) or '(none yet)'}")

    def position(self) -> None:
        print(f"Position: {self.game.position()}")

    def hint(self) -> None:
        # As deep as the engine's limit allows: within its time, when it has one.
        infos = self.engine.analyse(self.game, self.limit)
        best = infos[0]
        how = "solved exactly" if best.exact else f"depth {best.depth}"
        print(f"Your moves, best first ({how}, values in discs from black's side; = equally best):")
        for info in infos:
            assert info.score is not None and best.score is not None and info.move is not None
            equal = info.score.estimate.raw == best.score.estimate.raw
            print(f"  {square_name(info.move)} {'=' if equal else ' '} {info.score}")

    # Moving back and forth.
    def _turn_at(self, ply: int) -> int:
        """The side that plays the game's move number ply + 1 (passes are moves of their own)."""
        first = Board(self.game.start_position()).turn
        return first if ply % 2 == 0 else _opponent(first)

    def _go_to(self, count: int) -> None:
        """The game with its first `count` moves, taken back or replayed from what undo kept."""
        if self._ahead is None:
            self._ahead = self.game.copy()
        game = self._ahead.copy()
        while len(game.move_stack) > count:
            game.pop()
        self.game = game
        if count == len(self._ahead.move_stack):
            self._ahead = None

    def push(self, move: tuple[int, int] | None, score: Score | None = None, seconds: float | None = None) -> None:
        """Play a move, which ends what redo could replay."""
        self.game.push(move, score, seconds)
        self._ahead = None

    def undo(self) -> None:
        moves = self.game.move_stack
        mine = [i for i, move in enumerate(moves) if self._turn_at(i) == self.human and move is not None]
        if not mine:
            print("Nothing to undo: you have made no move yet.")
            return
        self._go_to(mine[-1])
        print(f"Undone: back to move {len(self.game.move_stack) + 1}, you to move.")

    def redo(self) -> None:
        if self._ahead is None:
            print("Nothing to redo.")
            return
        ahead = len(self._ahead.move_stack)
        count = len(self.game.move_stack) + 1
        self._go_to(count)
        while count < ahead and (self.game.turn != self.human or self.game.must_pass()):
            count += 1
            self._go_to(count)
        print(f"Redone: {len(self.game.move_stack)} moves on the board.")

    # Turns.
    def ask(self) -> None:
        """Prompt until the user makes a move (played here), or raise _Stopped or _InputEnded."""
        game = self.game
        legal = game.legal_moves
        listed = " ".join(square_name(m) for m in legal)
        while True:
            try:
                line = input(f"Your move ({player_letter(game.turn)}): ")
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
                before = self.game.move_stack
                self.commands[word]()
                if self.game.move_stack != before:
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
            if game.cell(square) != EMPTY:
                print(f"{square_name(square)} is taken. Your moves: {listed}")
            elif square not in legal:
                print(f"{square_name(square)} turns no disc, so it is not a legal move. Your moves: {listed}")
            else:
                self.push(square)
                return

    def run(self) -> None:
        while not self.game.is_game_over():
            game = self.game
            if game.must_pass():
                who = "You have" if game.turn == self.human else "The engine has"
                print(f"{who} no legal move: {_side_label(game.turn)} passes.")
                self.push(None)
            elif game.turn == self.human:
                print()
                self.board()
                self.ask()
            else:
                self._thinking = True
                try:
                    result = self.engine.play(game, self.limit)
                finally:
                    self._thinking = False
                    self._status("")
                assert result.move is not None and result.score is not None
                self.push(result.move, result.score, result.seconds)
                how = "solved" if result.exact else f"depth {result.depth}"
                print(f"The engine plays {result.name}: {result.score}, {how}, {result.seconds:.2f} s.")
                # While the player thinks.
                self.engine.ready()


def run_play(engine: Engine, limit: Limit, human: int, start: Board, tags: dict[str, str], record: Path) -> int:
    engine_side = _opponent(human)
    session = _Session(start, human, engine, limit)
    if sys.stdin.isatty():
        import readline  # noqa: F401  (line editing and history for input())
    strength = limit.strength().describe()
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

    game = session.game
    names = {human: "you", engine_side: f"tavrin ({strength})"}
    print()
    outcome = game.outcome()
    if outcome is not None:
        print(game.draw(marks=False, colour=session.colour))
        print(game.result_line())
        side = outcome.winner
        print("Nobody wins." if side is None else "You win." if side == human else "The engine wins.")
    print(f"Moves: {format_moves(game.move_stack) or '(none)'}")
    print(f"Final position: {game.position()}")
    played = Game.played_now(game, names[BLACK], names[WHITE])
    try:
        append_games(record, [Game(game, tags={**tags, **played.tags})])
        print(f"Game record added to {record}")
    except OSError as err:
        print(f"tavrin: warning: the game record was not written to {record}: {err.strerror or err}", file=sys.stderr)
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
    engine = options.engine(args, options.seed(args), background=True)
    start, tags = options.start_record(args)
    record = args.record if args.record is not None else options.ai_data_path(args).parent / GAMES_FILE
    return run_play(engine, options.limit(args), args.color, start, tags, record)
