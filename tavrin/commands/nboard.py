"""`tavrin nboard`: the engine side of the NBoard protocol, version 2.

A GUI starts the engine as a child process and sends one command a line on
stdin. Replies are protocol lines on stdout, each flushed at once; anything
meant for a person goes to stderr. A line the engine cannot act on (an
unknown command, a malformed record, an illegal move) is told on stderr and
as a `status` line, and changes nothing: the engine never exits on bad input.

Every EVAL is in discs, the final margin expected, in the mover's favour
(above 0: good for the side to move), in two decimals; exact ones (solved
positions) are the margin itself, and a hint says so with `100%`.

A GUI cancels a search by sending a new command while it runs (usually
`ping`): a thread reads stdin all the time, and any line that arrives during
a search, or is waiting when one starts, ends it. The search's answer is
that of its last finished depth; the new command is handled after it, so
`pong N` comes once the search has stopped. A script that wants full answers
waits for each reply (or for the pong of a ping sent after the command)."""

import argparse
import queue
import sys
import threading
import time
from collections.abc import Callable
from typing import Any, TextIO

from .. import options
from ..depth_reports import Solved, report_depths
from ..engine import Engine, EngineError, Stopped
from ..estimate import Estimate, searched
from ..game import Game, IllegalMove
from ..ggf import MAX_RECORD_CHARS, GGFError, parse_game, parse_move_text
from ..notation import parse_whole
from ..protocol import protocol_move
from ..rules import Board
from ..strength import DEFAULT_DEPTH, MAX_DEPTH, Strength, depth_limit
from ..values import from_mover

NAME = "tavrin"
PROTOCOL_VERSION = "2"


class ProtocolError(ValueError):
    """A line the engine cannot act on; the message says why, for the user."""


def _eval(value: Estimate, player: int) -> str:
    return f"{value.for_mover(player) + 0.0:.2f}"


def _whole(text: str, what: str, low: int, high: int | None = None) -> int:
    try:
        number = parse_whole(text)
    except ValueError:
        raise ProtocolError(f"{what} must be a whole number; got {text!r}") from None
    if high is None and number < low:
        raise ProtocolError(f"{what} must be {low} or more; got {number}")
    if high is not None and not low <= number <= high:
        raise ProtocolError(f"{what} must be from {low} to {high}; got {number}")
    return number


class Session:
    """One GUI's conversation: the game it set up, the depth it asked for, and the replies.

    `depth` None means the GUI has not set one: with a time budget the search then
    deepens as far as the budget allows, without one it searches to DEFAULT_DEPTH."""

    def __init__(self, engine: Engine, depth: int | None, seconds: float | None, out: TextIO, err: TextIO) -> None:
        self.engine = engine
        self.depth = depth
        self.seconds = seconds
        self._set_strength()
        self.out = out
        self.err = err
        self.game = Game()
        self._contempt_noted = False
        self._arrived: float | None = None
        # The position that `go` is searching and when it began: what a finished depth reports.
        self._searched: tuple[Board, int, float] | None = None
        # A deepening `hint`: how many lines and for whom, and whether a depth has sent them.
        self._hinting: tuple[int, int] | None = None
        self._hint_sent = False
        report_depths(engine, self._depth_done, self._solve_done)
        self._commands: dict[str, Callable[[str], bool | None]] = {
            "nboard": self._nboard,
            "set": self._set,
            "move": self._move,
            "go": self._go,
            "hint": self._hint,
            "ping": self._ping,
            "learn": self._learn,
            "analyze": self._analyze,
            "quit": self._quit,
        }

    # Output.
    def send(self, line: str) -> None:
        self.out.write(line + "\n")
        self.out.flush()

    def note(self, text: str) -> None:
        print(f"tavrin nboard: {text}", file=self.err, flush=True)

    def _complain(self, text: str) -> None:
        self.note(text)
        self.send(f"status {text}")

    # Input.
    def handle(self, line: str, arrived: float | None = None) -> bool:
        """Act on one line; False once the GUI has said quit.  `arrived`: when the line came (a
        time.perf_counter() reading), from which the time budget of a `go` counts."""
        self._arrived = arrived
        if line == _TOO_LONG:
            self._complain(f"a line of more than {MAX_LINE_CHARS:,} characters was skipped")
            return True
        words = line.split(None, 1)
        if not words:
            return True
        command, rest = words[0].lower(), words[1].strip() if len(words) > 1 else ""
        try:
            handler = self._commands.get(command)
            if handler is None:
                raise ProtocolError(f"unknown command {words[0]!r}")
            return handler(rest) is not False
        except (ProtocolError, EngineError) as err:
            self._complain(str(err))
        except Stopped:
            self.send("status stopped")
        return True

    def _search_depth(self) -> int:
        return self.depth if self.depth is not None else DEFAULT_DEPTH

    def _set_strength(self) -> None:
        self.engine.strength = Strength(self._search_depth() if self.seconds is None else self.depth, self.seconds)

    # Commands.
    def _nboard(self, rest: str) -> None:
        if rest != PROTOCOL_VERSION:
            self.note(f"the GUI asks for protocol version {rest or '(none)'}; this engine speaks version 2")
        self.send(f"set myname {NAME}")

    def _set(self, rest: str) -> None:
        words = rest.split(None, 1)
        what = words[0].lower() if words else ""
        value = words[1].strip() if len(words) > 1 else ""
        if what == "depth":
            self.depth = _whole(value, "set depth", 1, MAX_DEPTH)
            self._set_strength()
        elif what == "game":
            try:
                record = parse_game(value)
            except GGFError as err:
                raise ProtocolError(f"set game: {err}") from None
            self.game = record.game
        elif what == "contempt":
            _whole(value, "set contempt", -6400, 6400)
            if not self._contempt_noted:
                self._contempt_noted = True
                self.note("set contempt is accepted and ignored: the evaluation has no draw value to shift")
        else:
            raise ProtocolError(f"unknown setting {what!r}: this engine knows depth, game and contempt")

    def _move(self, rest: str) -> None:
        try:
            move, value, seconds = parse_move_text(rest)
        except GGFError as err:
            raise ProtocolError(str(err)) from None
        player = self.game.player
        try:
            self.game.play(move, None if value is None else from_mover(value, player), seconds)
        except IllegalMove as err:
            raise ProtocolError(str(err)) from None

    def _go(self, rest: str) -> None:
        game = self.game
        if game.over():
            raise ProtocolError("go: the game is over, there is no move to make")
        if game.must_pass():
            self.send("=== PA")
            return
        if self.engine.solves(game.board):
            self.send("status solving exactly")
        elif self.seconds is None:
            self.send(f"status thinking at depth {depth_limit(game.board, self._search_depth())}")
        else:
            self.send(f"status thinking for up to {self.seconds:g} s")
        self._searched = (game.board, game.player, time.perf_counter())
        try:
            decision = self.engine.move(game, self._arrived)
        finally:
            self._searched = None
        assert decision.estimate is not None
        self.send(f"=== {protocol_move(decision.move)}/{_eval(decision.estimate, game.player)}/{decision.seconds:.3f}")
        how = "solved exactly" if decision.exact else f"depth {decision.depth}"
        self.send(f"status {how}, {decision.seconds:.2f} s")
        self.engine.between_decisions()

    def _hint(self, rest: str) -> None:
        # A count above the number of legal moves asks for all of them.
        count = _whole(rest, "hint", 1)
        game = self.game
        if game.over():
            raise ProtocolError("hint: the game is over, there is no move to rate")
        depth = depth_limit(game.board, self._search_depth())
        solved = self.engine.solves(game.board)
        # With a time budget the hint deepens within it, its lines sent at each finished depth
        # (a GUI keeps the newest depth's); else it searches the one depth.
        deepening = self.seconds is not None and not solved and not game.must_pass()
        how = "solved exactly" if solved else f"for up to {self.seconds:g} s" if deepening else f"at depth {depth}"
        self.send(f"status hint {how}")
        if game.must_pass():
            value = self.engine.position_value(game.board, game.player, depth)
            self.send(f"search PA {_eval(value, game.player)} 0 {'100%' if value.exact else depth}")
        else:
            self._hinting, self._hint_sent = (count, game.player) if deepening else None, False
            try:
                rated = self.engine.move_values(game.board, game.player, None if deepening else depth)
            finally:
                self._hinting = None
            if not self._hint_sent:
                token = "100%" if rated.exact else str(rated.depth)
                for square, value in rated.values[:count]:
                    self.send(f"search {protocol_move(square)} {_eval(value, game.player)} 0 {token}")
        self.send(f"status hint done {how}")

    # Live information while a search runs.
    def _depth_done(self, depth: int, result: Any) -> None:
        """A finished depth of `go`: its best move and value so far, as a status line the GUI
        shows (the search may deepen further within its time); of a deepening `hint`: the
        search lines of that depth."""
        if self._hinting is not None and isinstance(result, list):
            count, mover = self._hinting
            for square, value in result[:count]:
                self.send(f"search {protocol_move(square)} {_eval(value, mover)} 0 {depth}")
            self._hint_sent = True
            return
        if self._searched is None or not isinstance(result, tuple):
            return
        board, player, began = self._searched
        moves, _, value = result
        if moves:
            estimate = searched(value, board, player, depth)
            self.send(
                f"status thinking: depth {depth}, {protocol_move(moves[0])} {_eval(estimate, player)}, "
                f"{time.perf_counter() - began:.2f} s"
            )

    def _solve_done(self, board: Board, player: int, solution: Solved) -> None:
        """A finished exact solve (of `go` or `hint`): the positions it visited and its seconds."""
        self.send(f"nodestats {solution.nodes} {solution.seconds:.3f}")

    def _ping(self, rest: str) -> None:
        self.send(f"pong {rest}".rstrip())

    def _learn(self, rest: str) -> None:
        # The GUI waits for `learned` whatever happened, so a failed save is told
        # in a status line before it (and on stderr).
        if not self.engine.save():
            self.send("status learning failed: the AI data could not be saved")
        self.send("learned")

    def _analyze(self, rest: str) -> None:
        depth = self._search_depth()
        for k, (board, player) in enumerate(self.game.positions()):
            self.send(f"analysis {k} {_eval(self.engine.position_value(board, player, depth), player)}")
        self.send("status analysis done")

    def _quit(self, rest: str) -> bool:
        return False


# A line carries at most one game record (`set game`) and a few words.
MAX_LINE_CHARS = MAX_RECORD_CHARS + 64
# Stands in the queue for a line over the limit, which is skipped unread.
_TOO_LONG = "\0"


class _Input:
    """The GUI's lines, read by a thread of their own so that they arrive during a search;
    `arrived` runs on each one as it comes. '' marks the end of the input."""

    def __init__(self, stream: TextIO, arrived: Callable[[], None]) -> None:
        # Each line with the time.perf_counter() of its arrival.
        self._lines: queue.Queue[tuple[str, float]] = queue.Queue()
        # When the line that next() gave last arrived.
        self.arrived_at = time.perf_counter()
        self._arrived = arrived
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream: TextIO) -> None:
        try:
            while line := stream.readline(MAX_LINE_CHARS + 1):
                if len(line) > MAX_LINE_CHARS and not line.endswith("\n"):
                    while (more := stream.readline(MAX_LINE_CHARS)) and not more.endswith("\n"):
                        pass
                    line = _TOO_LONG
                self._lines.put((line, time.perf_counter()))
                self._arrived()
        finally:
            self._lines.put(("", time.perf_counter()))
            self._arrived()

    def pending(self) -> bool:
        return not self._lines.empty()

    def next(self) -> str:
        line, self.arrived_at = self._lines.get()
        return line


def run_nboard(
    engine: Engine, depth: int | None, seconds: float | None, stdin: TextIO | None = None, stdout: TextIO | None = None
) -> int:
    stdin = stdin if stdin is not None else sys.stdin
    stdout = stdout if stdout is not None else sys.stdout
    # A GUI may send a player's name in a record in any encoding: a stray
    # byte must not end the session.
    if hasattr(stdin, "reconfigure"):
        stdin.reconfigure(errors="replace")
    session = Session(engine, depth, seconds, stdout, sys.stderr)
    lines = _Input(stdin, engine.stop)
    engine.cancel_when = lines.pending
    # Also when the GUI goes away without quit: what the searches learnt is kept.
    with engine:
        while line := lines.next():
            if not session.handle(line, lines.arrived_at):
                break
    return 0


def add_parser(commands: Any) -> None:
    nboard = commands.add_parser("nboard", help="speak the NBoard protocol on stdin and stdout, for Othello GUIs")
    options.add_strength(nboard)
    options.add_solve(nboard)
    options.add_ai_data(nboard)
    options.add_ai_data_limit(nboard)
    options.add_max_memory(nboard)
    options.add_seed(nboard)
    nboard.set_defaults(func=command)


def command(args: argparse.Namespace) -> int:
    return run_nboard(options.playing_engine(args, options.seed(args)), args.depth, args.time)
