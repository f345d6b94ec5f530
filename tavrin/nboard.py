"""The NBoard protocol from both sides: any NBoard engine driven from Python, with the play and
analyse calls of tavrin.Engine, and serve(engine), which makes a tavrin.Engine an NBoard engine
for a GUI (what `tavrin nboard` runs).

popen_engine(command) starts the engine as a child process and speaks the
NBoard protocol (version 2) to it: `set depth` and `set game` before each
request, `go` for a move, `hint` for the values of moves, and `ping` to know
when the engine has acted on everything sent.  The protocol has no time limit
of its own: a Limit(time=...) is kept by sending `ping` when the time is up,
which by the protocol's custom ends the engine's search, whose answer is then
its last finished depth.

The engine's output is read on a thread of its own into a bounded queue, a
line at a time (at most MAX_LINE_BYTES), so every wait for an answer can end
at a deadline and no output grows this process's memory; lines to it are
written without blocking, so an engine that reads nothing holds the caller no
longer than its timeout.  An engine that breaks the protocol, dies or runs out
of time raises EngineFault, whose `kind` says which."""

import math
import os
import queue
import select
import shlex
import subprocess
import threading
import time
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import IO

from .board import Board
from .estimate import Estimate
from .ggf import format_game
from .limits import Info, Limit, PlayResult
from .nboard_server import serve
from .notation import Move, parse_move
from .protocol import parse_answer
from .rules import BLACK, empties
from .score import Score
from .strength import DEFAULT_DEPTH, MAX_DEPTH

__all__ = ["EngineFault", "NBoardEngine", "popen_engine", "serve"]

# The longest line read from an engine, far above any answer. With the lines that may wait
# to be read, it bounds what an engine's output holds of this process's memory: a few MB.
MAX_LINE_BYTES = 1 << 16
QUEUED_LINES = 64
# Starting may take an engine longer than a move: it loads its data first.
START_TIMEOUT = 60.0
# Time an engine gets to save its data and exit after quit.
QUIT_GRACE = 30.0


class EngineFault(Exception):
    """What an engine did wrong: `kind` is "illegal move", "timeout", "crash" or "overlong line",
    and the message says what happened.

    >>> str(EngineFault("timeout", "no move within 5 s"))
    'timeout: no move within 5 s'
    """

    def __init__(self, kind: str, text: str) -> None:
        super().__init__(f"{kind}: {text}")
        self.kind = kind


class _Output:
    """An engine's stdout, read line by line on a thread of its own into a bounded queue.

    A line is at most MAX_LINE_BYTES; a longer one puts an EngineFault in the queue, and the
    thread reads no more: the engine blocks on its next write until it is stopped. At most
    QUEUED_LINES wait in the queue, the engine blocking as well while it is full. None in the
    queue marks the end of the output."""

    def __init__(self, stream: IO[bytes]) -> None:
        self.lines: queue.Queue[str | EngineFault | None] = queue.Queue(QUEUED_LINES)
        self.closed = threading.Event()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _put(self, item: str | EngineFault | None) -> bool:
        while not self.closed.is_set():
            try:
                self.lines.put(item, timeout=0.2)
                return True
            except queue.Full:
                pass
        return False

    def _read(self, stream: IO[bytes]) -> None:
        # The stream is closed here, at its end, and nowhere else: closing it
        # under a blocked read would fail in this thread.
        with stream:
            while True:
                line = stream.readline(MAX_LINE_BYTES + 1)
                if not line:
                    self._put(None)
                    return
                if len(line) > MAX_LINE_BYTES and not line.endswith(b"\n"):
                    if self._put(EngineFault("overlong line", f"a line of more than {MAX_LINE_BYTES:,} bytes")):
                        self.closed.wait()
                    return
                if not self._put(line.rstrip(b"\r\n").decode("utf-8", errors="replace")):
                    return

    def close(self) -> None:
        """Lets the thread end: nothing more is taken from the queue."""
        self.closed.set()


def _parse_eval(text: str) -> float | None:
    """EVAL of a search line: a number, or a pair 'a,b' (draw-seeking, draw-avoiding) read as its first."""
    try:
        value = float(text.split(",")[0])
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _parse_line(text: str) -> list[Move]:
    """A PV such as 'F5d6C3' or 'F5-D6-C3' (PA a pass), as far as it reads as moves."""
    letters = text.replace("-", "")
    line: list[Move] = []
    for k in range(0, len(letters) - 1, 2):
        try:
            line.append(parse_move(letters[k : k + 2]))
        except ValueError:
            break
    return line


class NBoardEngine:
    """An NBoard engine running as a child process (see popen_engine()).

    `name` is what the engine calls itself (`set myname`); `on_line`, when set, is called
    with every line the engine writes, `status` and `nodestats` lines included.  Used as a
    context manager, the engine is told to quit on leaving.

    >>> import sys
    >>> with popen_engine([sys.executable, "-m", "tavrin", "nboard"]) as engine:
    ...     engine.play(Board(), Limit(depth=2)).move in Board().legal_moves
    True
    """

    def __init__(self, argv: Sequence[str], timeout: float | None = None) -> None:
        self.argv = list(argv)
        self.timeout = timeout
        self.name = os.path.basename(self.argv[0]) if self.argv else "engine"
        self.on_line: Callable[[str], None] | None = None
        self._proc: subprocess.Popen[bytes] | None = None
        self._output: _Output | None = None
        self._pings = 0
        self._depth: int | None = None

    # The process.
    @property
    def running(self) -> bool:
        """Whether the engine was started and not told to quit."""
        return self._proc is not None

    def start(self, depth: int = DEFAULT_DEPTH, timeout: float | None = START_TIMEOUT) -> None:
        """Start the engine, greet it (`nboard 2`, `set depth`) and wait for its first pong.
        OSError when the command cannot run; EngineFault when the engine fails to answer (it
        is then stopped)."""
        if not self.argv:
            raise OSError("the engine command is empty")
        # Lines go to the engine by os.write on the pipe's descriptor, never through the
        # buffer of its stdin; its stdout is buffered, for reads of a line at a time.
        self._proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self._proc.stdin is not None and self._proc.stdout is not None
        os.set_blocking(self._proc.stdin.fileno(), False)
        self._output = _Output(self._proc.stdout)
        try:
            self.send("nboard 2")
            self.set_depth(depth)
            self.sync(timeout if timeout is None or self.timeout is None else max(self.timeout, timeout))
        except EngineFault:
            self.quit(grace=2.0)
            raise

    def send(self, line: str) -> None:
        """Write one line to the engine; EngineFault when it has stopped reading, or reads none
        of it within the timeout."""
        if self._proc is None or self._proc.stdin is None:
            raise EngineFault("crash", "the engine is not running")
        data = memoryview((line + "\n").encode("utf-8"))
        fd = self._proc.stdin.fileno()
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        while data:
            try:
                data = data[os.write(fd, data) :]
            except BlockingIOError:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise EngineFault("timeout", f"the engine read none of its input for {self.timeout:g} s") from None
                select.select([], [fd], [], left)
            except OSError:
                raise EngineFault("crash", f"the engine stopped reading its input ({self._exit_text()})") from None

    def _exit_text(self) -> str:
        if self._proc is None:
            return "not running"
        try:
            code = self._proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            return "still running"
        return f"exit status {code}"

    def read_line(self, waiting_for: str, timeout: float | None = None) -> str:
        """The engine's next line; EngineFault when none comes within `timeout` seconds (None:
        the engine's own timeout), the engine ends, or the line is too long."""
        if self._output is None:
            raise EngineFault("crash", "the engine is not running")
        timeout = self.timeout if timeout is None else timeout
        try:
            line = self._output.lines.get(timeout=timeout)
        except queue.Empty:
            raise EngineFault("timeout", f"no {waiting_for} within {timeout:g} s") from None
        if line is None:
            raise EngineFault("crash", f"the engine ended before its {waiting_for} ({self._exit_text()})")
        if isinstance(line, EngineFault):
            raise line
        words = line.split()
        if words[:2] == ["set", "myname"] and len(words) > 2:
            self.name = words[2]
        if self.on_line is not None:
            self.on_line(line)
        return line

    def expect(self, prefix: str, waiting_for: str, timeout: float | None = None) -> str:
        """The next line starting with `prefix`; other lines (status, search, ...) are passed
        over.  `timeout` bounds the whole wait (None: the engine's own timeout, if any)."""
        timeout = self.timeout if timeout is None else timeout
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                line = self.read_line(waiting_for, left)
            except EngineFault as fault:
                if fault.kind != "timeout":
                    raise
                raise EngineFault("timeout", f"no {waiting_for} within {timeout:g} s") from None
            if line.startswith(prefix):
                return line

    def sync(self, timeout: float | None = None) -> None:
        """Ping and wait for the pong: the engine has read and acted on everything sent before."""
        self._pings += 1
        self.send(f"ping {self._pings}")
        while self.expect("pong", "pong", timeout).split()[1:] != [str(self._pings)]:
            pass

    def set_depth(self, depth: int) -> None:
        """`set depth`, sent only when it changes."""
        if depth != self._depth:
            self.send(f"set depth {depth}")
            self._depth = depth

    def go(self, timeout: float | None = None) -> tuple[str, float]:
        """The engine's answer to `go` after '===' (MOVE/EVAL/TIME), and the seconds it took."""
        begun = time.perf_counter()
        self.send("go")
        line = self.expect("===", "move", timeout)
        return line[3:].strip(), time.perf_counter() - begun

    def quit(self, grace: float = QUIT_GRACE) -> None:
        """Send quit, giving the engine `grace` seconds to save and exit; then kill it."""
        proc, self._proc = self._proc, None
        output, self._output = self._output, None
        self._depth = None
        if output is not None:
            output.close()
        if proc is None:
            return
        if proc.stdin is not None:
            try:
                if proc.poll() is None:
                    # One short write to a pipe that has room, or none: never a wait.
                    os.write(proc.stdin.fileno(), b"quit\n")
            except OSError:
                pass
            try:
                proc.stdin.close()
            except OSError:
                pass
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    def __enter__(self) -> "NBoardEngine":
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.quit()

    # Requests, as tavrin.Engine takes them.
    def _set_up(self, board: Board, limit: Limit) -> None:
        game = board.game()
        if game.over():
            raise ValueError("the game is over: there is no move to make")
        self.set_depth(
            limit.depth if limit.depth is not None else MAX_DEPTH if limit.time is not None else DEFAULT_DEPTH
        )
        self.send("set game " + format_game(game))

    def _within(self, limit: Limit, request: Callable[[], None], done: Callable[[str], bool]) -> float:
        """Send `request` and read lines until `done` says one completes the answer.  With a time
        limit, a ping when the time is up ends the engine's search, and its pong ends the
        answer (what came before it is all the engine gives).  The seconds it took."""
        begun = time.perf_counter()
        request()
        pinged = finished = False
        while True:
            if limit.time is not None and not pinged and not finished:
                left = limit.time - (time.perf_counter() - begun)
                if left <= 0:
                    self._pings += 1
                    self.send(f"ping {self._pings}")
                    pinged = True
                    continue
                try:
                    line = self.read_line("answer", left)
                except EngineFault as fault:
                    if fault.kind == "timeout":
                        continue
                    raise
            else:
                line = self.read_line("answer")
            if pinged and line.split()[:2] == ["pong", str(self._pings)]:
                break
            if not finished and done(line):
                finished = True
                if not pinged:
                    break
        return time.perf_counter() - begun

    def play(self, board: Board, limit: Limit | None = None) -> PlayResult:
        """The engine's move for the side to move (None for a pass), by `go`; `board` is not
        changed.  The score is the engine's EVAL (discs, from the mover's side) and is never
        marked exact: the protocol does not say.  Limit.solve is not sent (the protocol has
        no such setting).  EngineFault when the engine's answer is no legal move.

        >>> import sys
        >>> with popen_engine([sys.executable, "-m", "tavrin", "nboard"]) as engine:
        ...     engine.play(Board("X" * 60 + "O--- O")).move is None    # white must pass
        True
        """
        limit = limit if limit is not None else Limit()
        self._set_up(board, limit)
        answer: list[str] = []

        def done(line: str) -> bool:
            if line.startswith("==="):
                answer.append(line[3:].strip())
                return True
            return False

        seconds = self._within(limit, lambda: self.send("go"), done)
        if not answer:
            raise EngineFault("illegal move", "the engine gave no move before its pong")
        try:
            move, value = parse_answer(answer[0])
        except ValueError as err:
            raise EngineFault("illegal move", f"=== {answer[0]}: {err}") from None
        if (move is None) != board.must_pass() or (move is not None and move not in board.legal_moves):
            raise EngineFault("illegal move", f"=== {answer[0]}: not a legal move here")
        turn = board.turn
        score = None
        if value is not None and move is not None:
            black = value if turn == BLACK else -value
            score = Score(Estimate(raw=black, discs=black), turn)
        return PlayResult(move, score, self._depth or 0, False, seconds)

    def analyse(self, board: Board, limit: Limit | None = None, multipv: int | None = None) -> list[Info]:
        """The values of the best `multipv` moves (None: all), best first, by `hint`: each Info's
        line is the engine's PV, its score the engine's EVAL for the side to move, its depth
        the one the engine gives (a solve's `100%` reads as exact, at the empty squares).
        Of the lines of successive depths, only the deepest depth's count, as a GUI keeps them.

        >>> import sys
        >>> with popen_engine([sys.executable, "-m", "tavrin", "nboard"]) as engine:
        ...     [(i.name, i.score.relative) for i in engine.analyse(Board("X" * 60 + "O--- X"))]
        [('f8', 64.0)]
        """
        if multipv is not None and (type(multipv) is not int or multipv < 1):
            raise ValueError(f"multipv is the number of moves to value, 1 or more, not {multipv!r}")
        limit = limit if limit is not None else Limit()
        self._set_up(board, limit)
        wanted = 1 if board.must_pass() else len(board.legal_moves)
        wanted = wanted if multipv is None else min(multipv, wanted)
        # An engine searches no deeper than the game goes.
        depth = min(self._depth or DEFAULT_DEPTH, empties(board.game().board))
        turn = board.turn
        began = time.perf_counter()
        found: dict[Move, Info] = {}

        def done(line: str) -> bool:
            words = line.split()
            if len(words) < 5 or words[0] != "search":
                return False
            pv, value = _parse_line(words[1]), _parse_eval(words[2])
            exact = words[4].startswith("100%")
            try:
                deep = empties(board.game().board) if exact else int(words[4])
            except ValueError:
                return False
            if not pv or value is None:
                return False
            black = value if turn == BLACK else -value
            info = Info(
                deep,
                Score(Estimate(raw=black, discs=black, exact=exact), turn),
                pv,
                None,
                time.perf_counter() - began,
                exact,
            )
            found[pv[0]] = info
            return len(_newest(found)) >= wanted and (info.exact or info.depth >= depth)

        self._within(limit, lambda: self.send(f"hint {wanted}"), done)
        infos = sorted(_newest(found), key=lambda i: -i.score.relative if i.score is not None else 0.0)
        return infos[:wanted]


def _newest(found: dict[Move, Info]) -> list[Info]:
    """The lines of the deepest search the engine reported (an exact one above any depth): as a
    GUI keeps hints, the lines of an older depth are stale."""
    if not found:
        return []
    newest = max((i.exact, i.depth) for i in found.values())
    return [i for i in found.values() if (i.exact, i.depth) == newest]


def popen_engine(
    command: str | Sequence[str], timeout: float | None = None, depth: int = DEFAULT_DEPTH
) -> NBoardEngine:
    """Start an NBoard engine: `command` is a command line (split as a shell splits it, never run
    through one) or its words.  `timeout` bounds each wait for an answer beyond the request's
    own time limit (None: no bound; the engine's end always ends a wait).  OSError when the
    command cannot run; EngineFault when the engine does not answer its greeting.

    >>> import sys
    >>> engine = popen_engine([sys.executable, "-m", "tavrin", "nboard"])
    >>> engine.name
    'tavrin'
    >>> engine.quit()
    """
    argv = shlex.split(command) if isinstance(command, str) else list(command)
    engine = NBoardEngine(argv, timeout)
    engine.start(depth)
    return engine
