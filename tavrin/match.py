"""`tavrin match`: two NBoard engines play each other, every move checked by the program's rules.

Each engine is a command line, split as a shell would split it but never run
through one. The engines play each opening twice, with colours swapped. An
engine whose answer is not a legal move, that dies, or that does not answer
in time loses the game by forfeit, scored 64 to 0, and is restarted for the
next game. Every game is written as one line of GGF.

Engines are told what the NBoard GUI tells them, and nothing longer: `set depth`
always (some engines never answer `go` without it), and `set game` with the
tags GM PC DT PB PW RE TI TY BO and the moves. The comment with the engines'
command lines goes to the record file only: some engines read no more than
255 characters of a tag value and play from the start position when a tag is
longer."""

import queue
import random
import shlex
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

from .game import Game, IllegalMove
from .ggf import format_game, record_tags
from .notation import Move, format_moves, parse_position, side_name
from .protocol import parse_answer, protocol_move
from .rules import BLACK, SIZE, WHITE, Board, final_margin, opponent, start_board
from .strength import DEFAULT_DEPTH
from .values import from_mover, outcome

DEFAULT_GAMES = 10
DEFAULT_TIMEOUT = 60.0
# Starting may take an engine longer than a move: it loads its data first.
START_TIMEOUT = 60.0
# A forfeited game counts as all 64 discs to the winner.
FORFEIT_DISCS = SIZE * SIZE
# What an engine calls itself in `set myname`, cut to this length for the
# PB and PW tags, far below the 255 characters some engines read of a tag.
MAX_NAME_CHARS = 32
# Characters a tag value would need escaped; readers that know no escapes
# would end the tag at them.
_TAG_UNSAFE = str.maketrans({c: "_" for c in "[]\\"})
# Time an engine gets to save its data and exit after quit.
QUIT_GRACE = 30.0

_OPENING_SEED = 20240531
_OPENING_PLIES = 6
_OPENING_COUNT = 12


@dataclass
class Opening:
    name: str
    board: Board
    player: int
    moves: list[Move]

    def new_game(self) -> Game:
        return Game.from_moves(self.moves, self.board, self.player)


def _symmetries(board: Board) -> list[tuple[int, ...]]:
    """The board's cells under the eight rotations and reflections of the square."""
    out = []
    turned = board
    for _ in range(4):
        turned = [list(row) for row in zip(*turned[::-1])]
        out.append(tuple(v for row in turned for v in row))
        out.append(tuple(v for row in zip(*turned) for v in row))
    return out


def builtin_openings() -> list[Opening]:
    """Positions a few random moves in, drawn with a fixed seed, no two the same up to symmetry."""
    rng = random.Random(_OPENING_SEED)
    seen: set[tuple[int, ...]] = set()
    openings: list[Opening] = []
    while len(openings) < _OPENING_COUNT:
        game = Game()
        while len(game.plies) < _OPENING_PLIES:
            game.play(rng.choice(game.legal_moves()))
        key = min(_symmetries(game.board))
        if key not in seen:
            seen.add(key)
            moves = game.moves()
            openings.append(Opening(format_moves(moves), start_board(), BLACK, moves))
    return openings


def read_openings(path: Path) -> list[Opening]:
    """Position lines, one opening each; blank lines and lines starting with # are skipped.

    ValueError names the file, the line and the fault."""
    openings = []
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        try:
            board, player = parse_position(line)
        except ValueError as err:
            raise ValueError(f"{path} line {number}: {err}") from None
        if Game(board, player).over():
            raise ValueError(f"{path} line {number}: the game is over in this position")
        openings.append(Opening(f"line {number}", board, player, []))
    if not openings:
        raise ValueError(f"{path} holds no position")
    return openings


def tag_name(text: str) -> str:
    """An engine's name as the PB and PW tags hold it: short, printable, nothing to escape."""
    kept = "".join(c if c.isprintable() and not c.isspace() else "_" for c in text[:MAX_NAME_CHARS])
    return kept.translate(_TAG_UNSAFE) or "engine"


class EngineFault(Exception):
    """What makes an engine lose a game by rule; `kind` is "illegal move", "timeout" or "crash"."""

    def __init__(self, kind: str, text: str) -> None:
        super().__init__(f"{kind}: {text}")
        self.kind = kind


class EngineProcess:
    """One engine as a child process, spoken to in the NBoard protocol.

    A thread reads the engine's stdout into a queue, so every wait for an
    answer can end at a deadline; None in the queue marks the end of its output."""

    def __init__(self, number: int, command: str, timeout: float, depth: int = DEFAULT_DEPTH) -> None:
        self.number = number
        self.command = command
        self.argv = shlex.split(command)
        self.timeout = timeout
        self.depth = depth
        self.name = tag_name(Path(self.argv[0]).name if self.argv else f"engine{number}")
        self._proc: subprocess.Popen[str] | None = None
        self._lines: queue.Queue[str | None] = queue.Queue()
        self._pings = 0

    @property
    def running(self) -> bool:
        return self._proc is not None

    def start(self) -> None:
        """Start the engine and greet it; OSError when the command cannot run, EngineFault when it fails to answer."""
        if not self.argv:
            raise OSError("the engine command is empty")
        self._lines = queue.Queue()
        self._proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      encoding="utf-8", errors="replace", bufsize=1)
        threading.Thread(target=self._read, args=(self._proc.stdout, self._lines), daemon=True).start()
        self.send("nboard 2")
        self.send(f"set depth {self.depth}")
        self.sync(max(self.timeout, START_TIMEOUT))

    @staticmethod
    def _read(stream: TextIO, lines: "queue.Queue[str | None]") -> None:
        # The stream is closed here, at its end, and nowhere else: closing it
        # under a blocked read would fail in this thread.
        with stream:
            for line in stream:
                lines.put(line.rstrip("\r\n"))
        lines.put(None)

    def send(self, line: str) -> None:
        assert self._proc is not None and self._proc.stdin is not None
        try:
            self._proc.stdin.write(line + "\n")
            self._proc.stdin.flush()
        except OSError:
            raise EngineFault("crash", f"the engine stopped reading its input ({self._exit_text()})") from None

    def _exit_text(self) -> str:
        assert self._proc is not None
        try:
            code = self._proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            return "still running"
        return f"exit status {code}"

    def _expect(self, prefix: str, waiting_for: str, timeout: float) -> str:
        """The next line starting with `prefix`; other lines (status, search, ...) are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise EngineFault("timeout", f"no {waiting_for} within {timeout:g} s") from None
            if line is None:
                raise EngineFault("crash", f"the engine ended before its {waiting_for} ({self._exit_text()})")
            words = line.split()
            if words[:2] == ["set", "myname"] and len(words) > 2:
                self.name = tag_name(words[2])
            if line.startswith(prefix):
                return line

    def sync(self, timeout: float | None = None) -> None:
        """Ping and wait for the pong: the engine has read and acted on everything sent before."""
        self._pings += 1
        self.send(f"ping {self._pings}")
        while self._expect("pong", "pong", timeout or self.timeout).split()[1:] != [str(self._pings)]:
            pass

    def go(self) -> tuple[str, float]:
        """The engine's answer to go, after '===', and the seconds it took."""
        begun = time.perf_counter()
        self.send("go")
        line = self._expect("===", "move", self.timeout)
        return line[3:].strip(), time.perf_counter() - begun

    def stop(self, grace: float = QUIT_GRACE) -> None:
        """Quit, giving the engine `grace` seconds to save and exit; then kill it."""
        proc, self._proc = self._proc, None
        if proc is None:
            return
        if proc.stdin is not None:
            try:
                if proc.poll() is None:
                    proc.stdin.write("quit\n")
                proc.stdin.close()
            except OSError:
                pass
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@dataclass
class GameResult:
    number: int
    opening: Opening
    black: EngineProcess
    white: EngineProcess
    game: Game
    discs: dict[int, int]
    forfeit: tuple[int, EngineFault] | None = None
    record: str = ""

    @property
    def margin(self) -> int:
        """Black's discs minus white's."""
        return self.discs[BLACK] - self.discs[WHITE]


def _engine_tags(black: EngineProcess, white: EngineProcess) -> dict[str, str]:
    """The header the engines are sent, every value short: names are cut by tag_name, and
    TI is the seconds each answer may take (the same for both engines)."""
    tags = record_tags(black.name, white.name, place="tavrin match")
    tags["TI"] = f"{black.timeout:g}"
    return tags


def _comment(black: EngineProcess, white: EngineProcess, opening: Opening) -> str:
    return (f"opening {opening.name}; black at depth {black.depth}: {black.command}; "
            f"white at depth {white.depth}: {white.command}")


def counted_discs(board: Board) -> dict[int, int]:
    """A finished game's discs by the standard count: the empty squares go to the winner,
    shared evenly in a draw, so the two always add up to 64."""
    margin = final_margin(board)
    # Discs and empties add up to 64, so 64 + margin is even.
    return {BLACK: (SIZE * SIZE + margin) // 2, WHITE: (SIZE * SIZE - margin) // 2}


def play_game(number: int, opening: Opening, black: EngineProcess, white: EngineProcess) -> GameResult:
    game = opening.new_game()
    engines = {BLACK: black, WHITE: white}
    tags: dict[str, str] = {}

    def lost(player: int, fault: EngineFault) -> GameResult:
        engines[player].stop(grace=2.0)
        discs = {player: 0, opponent(player): FORFEIT_DISCS}
        result = GameResult(number, opening, black, white, game, discs, (player, fault))
        head = dict(tags or _engine_tags(black, white))
        head["RE"] = f"{discs[BLACK] - discs[WHITE]:+d}:{'t' if fault.kind == 'timeout' else 'r'}"
        head["CO"] = f"{_comment(black, white, opening)}; {side_name(player)} forfeits, {fault}"
        result.record = format_game(game, head)
        return result

    # Both are started before the header is made, so it holds the names they give.
    for player, engine in engines.items():
        try:
            if not engine.running:
                engine.start()
        except OSError as err:
            return lost(player, EngineFault("crash", f"the engine cannot be started: {err}"))
        except EngineFault as fault:
            return lost(player, fault)
    tags.update(_engine_tags(black, white))
    for player, engine in engines.items():
        try:
            engine.send("set game " + format_game(game, tags))
            engine.sync()
        except EngineFault as fault:
            return lost(player, fault)

    while not game.over():
        player = game.player
        try:
            answer, seconds = engines[player].go()
        except EngineFault as fault:
            return lost(player, fault)
        try:
            move, value = parse_answer(answer)
            game.play(move, None if value is None else from_mover(value, player), seconds)
        except IllegalMove as err:
            return lost(player, EngineFault("illegal move", f"=== {answer}: {err}"))
        line = f"move {protocol_move(move)}/{'' if value is None else f'{value:.2f}'}/{seconds:.3f}"
        for side, engine in engines.items():
            try:
                engine.send(line)
            except EngineFault as fault:
                if not game.over():
                    return lost(side, fault)
                # The last move decided the game; the engine is started afresh for the next.
                engine.stop(grace=2.0)

    result = GameResult(number, opening, black, white, game, counted_discs(game.board))
    result.record = format_game(game, dict(tags, CO=_comment(black, white, opening)))
    return result


@dataclass
class Tally:
    games: int = 0
    wins: int = 0
    draws: int = 0
    losses: int = 0
    discs: int = 0
    margin: int = 0

    def add(self, own: int, other: int) -> None:
        self.games += 1
        self.discs += own
        self.margin += own - other
        if own > other:
            self.wins += 1
        elif own < other:
            self.losses += 1
        else:
            self.draws += 1

    @property
    def score(self) -> float:
        return 100.0 * (self.wins + self.draws / 2) / self.games if self.games else 0.0


def _label(engine: EngineProcess) -> str:
    return f"[{engine.number}] {engine.name}"


def _game_line(result: GameResult, total: int) -> str:
    head = (f"game {result.number}/{total}, opening {result.opening.name}: "
            f"{_label(result.black)} black {result.discs[BLACK]} - {result.discs[WHITE]} "
            f"{_label(result.white)} white")
    if result.forfeit is not None:
        player, fault = result.forfeit
        return f"{head}: {side_name(player)} forfeits, {fault}"
    return f"{head}: {outcome(result.margin)}"


def score_table(engines: list[EngineProcess], tallies: list[Tally]) -> str:
    labels = [f"{_label(e)}  depth {e.depth}  {e.command}" for e in engines]
    width = max(len("engine"), *map(len, labels))
    lines = [f"{'engine':<{width}}  games  wins  draws  losses  discs  margin  score"]
    for label, t in zip(labels, tallies):
        lines.append(f"{label:<{width}}  {t.games:5}  {t.wins:4}  {t.draws:5}  {t.losses:6}  {t.discs:5}"
                     f"  {t.margin:+6}  {t.score:4.1f}%")
    return "\n".join(lines)


def run_match(commands: list[str], games: int | None, depths: list[int], openings_path: Path | None,
              record_path: Path | None, timeout: float) -> int:
    """`depths` holds the depth sent to each engine, in the order of `commands`."""
    try:
        openings = read_openings(openings_path) if openings_path is not None else builtin_openings()
    except (OSError, ValueError) as err:
        print(f"tavrin match: openings: {err}", file=sys.stderr)
        return 2
    total = games if games is not None else (2 * len(openings) if openings_path is not None else DEFAULT_GAMES)
    engines = []
    for number, (command, depth) in enumerate(zip(commands, depths, strict=True), 1):
        try:
            engines.append(EngineProcess(number, command, timeout, depth))
        except ValueError as err:
            print(f"tavrin match: engine {number} {command!r}: {err}", file=sys.stderr)
            return 2
    try:
        record: TextIO = open(record_path, "w", encoding="utf-8") if record_path is not None else sys.stdout
    except OSError as err:
        print(f"tavrin match: cannot write the record: {err}", file=sys.stderr)
        return 2
    try:
        for engine in engines:
            try:
                engine.start()
            except (OSError, EngineFault) as err:
                print(f"tavrin match: engine {engine.number} {engine.command!r} does not start: {err}",
                      file=sys.stderr)
                return 1
        used = min(len(openings), (total + 1) // 2)
        print(f"Match: {total} game{'s' * (total != 1)} from {used} opening{'s' * (used != 1)}"
              f", {_label(engines[0])} ({engines[0].command}) at depth {engines[0].depth}"
              f" against {_label(engines[1])} ({engines[1].command}) at depth {engines[1].depth}",
              flush=True)
        tallies = [Tally(), Tally()]
        for index in range(total):
            opening = openings[(index // 2) % len(openings)]
            # Engine 1 takes black in the first game of each opening, engine 2 in the second.
            black, white = (engines[0], engines[1]) if index % 2 == 0 else (engines[1], engines[0])
            result = play_game(index + 1, opening, black, white)
            for engine, side in ((black, BLACK), (white, WHITE)):
                tallies[engine.number - 1].add(result.discs[side], result.discs[opponent(side)])
            print(_game_line(result, total), flush=True)
            record.write(result.record + "\n")
            record.flush()
        print()
        print(score_table(engines, tallies))
    finally:
        for engine in engines:
            engine.stop()
        if record is not sys.stdout:
            record.close()
    return 0

