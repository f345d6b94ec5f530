"""The engine side of the NBoard protocol, version 2, on a tavrin.Engine: tavrin.nboard.serve.

A GUI starts the engine as a child process and sends one command a line on
stdin. Replies are protocol lines on stdout, each flushed at once; anything
meant for a person goes to stderr. A line the engine cannot act on (an
unknown command, a malformed record, an illegal move) is told on stderr and
as a `status` line, and changes nothing: the engine never exits on bad input.

Every EVAL is in discs, the final margin expected, in the mover's favour
(above 0: good for the side to move), in two decimals; exact ones (solved
positions) are the margin itself, and a hint says so with `100%`.

While `go` and `hint` search, each finished depth is told at once: a `status
thinking: ...` line with the best move and value so far, a `nodestats NODES
SECONDS` line with the positions searched since the request began, and for a
hint that deepens the `search` lines of that depth (a GUI keeps the newest
depth's); an exact solve says its `nodestats` once it is done.

A GUI cancels a search by sending a new command while it runs (usually
`ping`): a thread reads stdin all the time, and any line that arrives during
a search, or is waiting when one starts, ends it. The search's answer is
that of its last finished depth; the new command is handled after it, so
`pong N` comes once the search has stopped. A script that wants full answers
waits for each reply (or for the pong of a ping sent after the command)."""

import queue
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import replace
from typing import TextIO

from ._core import Stopped
from .board import Board, IllegalMove
from .engine import EngineError
from .game import Game
from .ggf import MAX_RECORD_CHARS, GGFError, parse_game, parse_move_text
from .limits import Info, Limit
from .notation import parse_whole
from .protocol import protocol_move
from .public_engine import Engine
from .rules import BLACK
from .score import Score
from .strength import DEFAULT_DEPTH, MAX_DEPTH, depth_limit

__all__ = ["serve"]

NAME = "tavrin"
PROTOCOL_VERSION = "2"
# A line carries at most one game record (`set game`) and a few words.
MAX_LINE_CHARS = MAX_RECORD_CHARS + 64
# Stands in the queue for a line over the limit, which is skipped unread.
_TOO_LONG = "\0"
# The least time a `go` is given when the GUI's line waited longer than the budget.
_LEAST_SECONDS = 0.001


class ProtocolError(ValueError):
    """A line the engine cannot act on; the message says why, for the user."""


def _eval(score: Score | None) -> str:
    """EVAL: the score for the side to move, in two decimals."""
    assert score is not None
    return f"{score.relative + 0.0:.2f}"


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


class _Session:
    """One GUI's conversation: the game it set up, the limit it asked for, and the replies.

    The limit's depth None means the GUI has not set one: with a time budget the search then
    deepens as far as the budget allows, without one it searches to DEFAULT_DEPTH."""

    def __init__(self, engine: Engine, limit: Limit, out: TextIO, err: TextIO) -> None:
        self.engine = engine
        self.limit = limit
        self.out = out
        self.err = err
        self.board = Board()
        self._contempt_noted = False
        self._arrived: float | None = None
        # Whether a `go` is searching (its depths are told as they finish), and of a `hint`
        # the (exact, depth) whose lines went out last (None: none yet).
        self._going = False
        self._hint_key: tuple[bool, int] | None = None
        self._waiting: Callable[[], bool] | None = None
        engine.on_info = self._heard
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
    def handle(self, line: str, arrived: float | None = None, waiting: Callable[[], bool] | None = None) -> bool:
        """Act on one line; False once the GUI has said quit.  `arrived`: when the line came (a
        time.perf_counter() reading), from which the time budget of a `go` counts; `waiting`
        tells whether another line is already there, which ends a search at once."""
        self._arrived = arrived
        self._waiting = waiting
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
        finally:
            self._going = False
        return True

    def _depth(self) -> int:
        return self.limit.depth if self.limit.depth is not None else DEFAULT_DEPTH

    def _cut(self, limit: Limit) -> Limit:
        """`limit`, or depth 1 when the GUI has sent another line already: the search would be
        ended at once, and depth 1 is its answer then."""
        if self._waiting is not None and self._waiting():
            return replace(limit, depth=1, time=None)
        return limit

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
            self.limit = replace(self.limit, depth=_whole(value, "set depth", 1, MAX_DEPTH))
        elif what == "game":
            try:
                record = parse_game(value)
            except GGFError as err:
                raise ProtocolError(f"set game: {err}") from None
            self.board = Board._of(record.game)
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
        turn = self.board.turn
        try:
            self.board.push(move, None if value is None else Score.of(value, turn), seconds)
        except IllegalMove as err:
            raise ProtocolError(str(err)) from None

    def _go(self, rest: str) -> None:
        board = self.board
        if board.is_game_over():
            raise ProtocolError("go: the game is over, there is no move to make")
        if board.must_pass():
            self.send("=== PA")
            return
        limit = self.limit
        # The budget counts from when the GUI's line arrived: the engine may have been busy.
        waited = time.perf_counter() - self._arrived if self._arrived is not None else 0.0
        if limit.time is not None:
            limit = replace(limit, time=max(_LEAST_SECONDS, limit.time - waited))
        if self.engine.solves(board, limit):
            self.send("status solving exactly")
        elif self.limit.time is None:
            self.send(f"status thinking at depth {depth_limit(board.game().board, self._depth())}")
        else:
            self.send(f"status thinking for up to {self.limit.time:g} s")
        self._going = True
        result = self.engine.play(board, self._cut(limit))
        self._going = False
        seconds = result.seconds + waited
        self.send(f"=== {protocol_move(result.move)}/{_eval(result.score)}/{seconds:.3f}")
        how = "solved exactly" if result.exact else f"depth {result.depth}"
        self.send(f"status {how}, {seconds:.2f} s")
        # Once the answer is out, while the GUI's clock runs on its own side.
        self.engine.ready()

    def _hint(self, rest: str) -> None:
        # A count above the number of legal moves asks for all of them.
        count = _whole(rest, "hint", 1)
        board = self.board
        if board.is_game_over():
            raise ProtocolError("hint: the game is over, there is no move to rate")
        depth = depth_limit(board.game().board, self._depth())
        solved = self.engine.solves(board, self.limit)
        # With a time budget the hint deepens within it, as deep as it allows; else it searches
        # the one depth.  The lines of each finished depth go out as it finishes.
        deepening = self.limit.time is not None and not solved and not board.must_pass()
        how = "solved exactly" if solved else f"for up to {self.limit.time:g} s" if deepening else f"at depth {depth}"
        self.send(f"status hint {how}")
        limit = self.limit if deepening or solved else replace(self.limit, depth=depth, time=None)
        self._hint_key = None
        infos = self.engine.analyse(board, self._cut(limit), multipv=count, on_depth=self._depth_done)
        # The answer is the last finished depth's, whose lines went out as it finished, unless
        # none was told (a pass's value, or a search that reports no depths).
        if (infos[0].exact, infos[0].depth) != self._hint_key:
            for info in infos:
                self.send(f"search {protocol_move(info.move)} {_eval(info.score)} 0 {_token(info)}")
        self.send(f"status hint done {how}")

    # Live information while a search runs, on the searching thread.
    def _heard(self, info: Info) -> None:
        """A finished depth or solve of `go`: its status and nodestats lines."""
        if self._going:
            self._progress(info)

    def _depth_done(self, ranked: list[Info]) -> None:
        """A finished depth (or the solve) of a `hint`: its status and nodestats lines, then
        the search lines of its best moves."""
        best = ranked[0]
        self._hint_key = (best.exact, best.depth)
        self._progress(best)
        for info in ranked:
            self.send(f"search {protocol_move(info.move)} {_eval(info.score)} 0 {_token(info)}")

    def _progress(self, info: Info) -> None:
        """A finished depth's best move and value so far in a status line (the search may go
        deeper within its time), and the positions searched so far; a solve's positions."""
        if not info.exact:
            self.send(
                f"status thinking: depth {info.depth}, {protocol_move(info.move)} {_eval(info.score)}, "
                f"{info.seconds:.2f} s"
            )
        if info.nodes is not None:
            self.send(f"nodestats {info.nodes} {info.seconds:.3f}")

    def _ping(self, rest: str) -> None:
        self.send(f"pong {rest}".rstrip())

    def _learn(self, rest: str) -> None:
        # The GUI waits for `learned` whatever happened, so a failed save is told
        # in a status line before it (and on stderr).
        if not self.engine.save():
            self.send("status learning failed: the AI data could not be saved")
        self.send("learned")

    def _analyze(self, rest: str) -> None:
        limit = replace(self.limit, depth=self._depth(), time=None)
        for k, (cells, player) in enumerate(self.board.game().positions()):
            position = Board._of(Game(cells, player))
            outcome = position.outcome()
            if outcome is not None:
                value = f"{(outcome.black() if player == BLACK else -outcome.black()) + 0.0:.2f}"
            else:
                value = _eval(self.engine.analyse(position, limit, multipv=1)[0].score)
            self.send(f"analysis {k} {value}")
        self.send("status analysis done")

    def _quit(self, rest: str) -> bool:
        return False


def _token(info: Info) -> str:
    """A search line's DEPTH: the depth, or 100% for an exact value."""
    return "100%" if info.exact else str(info.depth)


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


def serve(
    engine: Engine,
    limit: Limit | None = None,
    stdin: TextIO | None = None,
    stdout: TextIO | None = None,
    stderr: TextIO | None = None,
) -> int:
    """Speak the engine side of the NBoard protocol (version 2) with `engine`, reading commands
    from `stdin` and answering on `stdout` (sys.stdin and sys.stdout when None; notes for a
    person go to `stderr`), until `quit` or the end of the input; 0, the exit status.
    `limit` (Limit() when None) is how hard `go` and `hint` search: a GUI's `set depth`
    replaces its depth; with a time, `go` takes at most that many seconds from the arrival
    of its line and `hint` deepens within them.  A line that arrives during a search ends
    it with its last finished depth.  The engine is used as it is: enter it as a context
    manager around serve() to load and save its AI data.

    Here every line is waiting at once, so the hint is ended at depth 1 by the ping behind it
    (a GUI waits for each answer, or sends ping when it wants one now):

    >>> import io
    >>> out = io.StringIO()
    >>> serve(Engine(seed=1), Limit(depth=4), io.StringIO("nboard 2\nhint 1\nping 7\n"), out)
    0
    >>> live = ("nodestats", "status thinking")     # the live lines, which carry the time
    >>> print(*(line for line in out.getvalue().splitlines() if not line.startswith(live)), sep="\n")
    set myname tavrin
    status hint at depth 4
    search D3 0.00 0 1
    status hint done at depth 4
    pong 7
    """
    stdin = stdin if stdin is not None else sys.stdin
    stdout = stdout if stdout is not None else sys.stdout
    # A GUI may send a player's name in a record in any encoding: a stray byte must not end
    # the session.
    reconfigure = getattr(stdin, "reconfigure", None)
    if reconfigure is not None:
        reconfigure(errors="replace")
    session = _Session(
        engine, limit if limit is not None else Limit(), stdout, stderr if stderr is not None else sys.stderr
    )
    lines = _Input(stdin, engine.stop)
    while line := lines.next():
        if not session.handle(line, lines.arrived_at, lines.pending):
            break
    return 0
