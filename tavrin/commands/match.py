"""`tavrin match`: two NBoard engines play each other, every move checked by the program's rules.

Each engine is a command line, split as a shell would split it but never run
through one. The engines play each opening twice, with colours swapped. An
engine whose answer is not a legal move, that dies, that does not answer in
time or writes a line longer than tavrin.nboard.MAX_LINE_BYTES loses the game by forfeit,
scored 64 to 0, and is restarted for the next game; one that fails its
greeting is not started again and forfeits every game left to it. Whatever an
engine writes, the match holds a bounded part of it. Every game is written as
one line of GGF.

Engines are told what the NBoard GUI tells them, and nothing longer: `set depth`
always (some engines never answer `go` without it), and `set game` with the
tags GM PC DT PB PW RE TI TY BO and the moves. The comment with the engines'
command lines goes to the record file only: some engines read no more than
255 characters of a tag value and play from the start position when a tag is
longer."""

import argparse
import random
import shlex
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

from .. import BLACK, WHITE, Board, Game, IllegalMove, Score, options
from ..nboard import QUIT_GRACE, EngineFault, NBoardEngine
from ..notation import Move, format_moves, side_name
from ..options import DEFAULT_DEPTH, MAX_DEPTH
from ..protocol import parse_answer, protocol_move
from ..values import outcome

DEFAULT_GAMES = 10
DEFAULT_TIMEOUT = 60.0
# Starting may take an engine longer than a move: it loads its data first.
START_TIMEOUT = 60.0
# A forfeited game counts as all 64 discs to the winner.
FORFEIT_DISCS = 64
# What an engine calls itself in `set myname`, cut to this length for the
# PB and PW tags, far below the 255 characters some engines read of a tag.
MAX_NAME_CHARS = 32
# Characters a tag value would need escaped; readers that know no escapes
# would end the tag at them.
_TAG_UNSAFE = str.maketrans({c: "_" for c in "[]\\"})
# What a game line and a record show of an engine's answer.
MAX_SHOWN_CHARS = 200

_OPENING_SEED = 20240531
_OPENING_PLIES = 6
_OPENING_COUNT = 12


@dataclass
class Opening:
    name: str
    position: str  # the start's position line
    moves: list[Move]

    def new_game(self) -> Board:
        board = Board(self.position)
        for move in self.moves:
            board.push(move)
        return board


def _symmetries(board: Board) -> list[tuple[str, ...]]:
    """The board's cells under the eight rotations and reflections of the square."""
    cells = board.position()[:64]
    out = []
    turned: list[list[str]] = [list(cells[row * 8 : row * 8 + 8]) for row in range(8)]
    for _ in range(4):
        turned = [list(row) for row in zip(*turned[::-1])]
        out.append(tuple(v for row in turned for v in row))
        out.append(tuple(v for row in zip(*turned) for v in row))
    return out


def builtin_openings() -> list[Opening]:
    """Positions a few random moves in, drawn with a fixed seed, no two the same up to symmetry."""
    rng = random.Random(_OPENING_SEED)
    seen: set[tuple[str, ...]] = set()
    openings: list[Opening] = []
    while len(openings) < _OPENING_COUNT:
        board = Board()
        while len(board.move_stack) < _OPENING_PLIES:
            board.push(rng.choice(board.legal_moves))
        key = min(_symmetries(board))
        if key not in seen:
            seen.add(key)
            moves = board.move_stack
            openings.append(Opening(format_moves(moves), board.start_position(), moves))
    return openings


def read_openings(path: Path) -> list[Opening]:
    """Position lines, one opening each; blank lines and lines starting with # are skipped.

    ValueError names the file, the line and the fault."""
    openings = []
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        try:
            board = Board(line)
        except ValueError as err:
            raise ValueError(f"{path} line {number}: {err}") from None
        if board.is_game_over():
            raise ValueError(f"{path} line {number}: the game is over in this position")
        openings.append(Opening(f"line {number}", board.position(), []))
    if not openings:
        raise ValueError(f"{path} holds no position")
    return openings


def tag_name(text: str) -> str:
    """An engine's name as the PB and PW tags hold it: short, printable, nothing to escape."""
    kept = "".join(c if c.isprintable() and not c.isspace() else "_" for c in text[:MAX_NAME_CHARS])
    return kept.translate(_TAG_UNSAFE) or "engine"


def shown(text: str) -> str:
    """An engine's text as a game line and a record show it: characters that are not printable
    written as escapes, and cut to MAX_SHOWN_CHARS."""
    kept = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text[: MAX_SHOWN_CHARS + 1])
    return kept if len(kept) <= MAX_SHOWN_CHARS else kept[:MAX_SHOWN_CHARS] + "..."


def uses_time(argv: list[str]) -> bool:
    """The engine is started with a time budget: its options hold --time."""
    return any(word == "--time" or word.startswith("--time=") for word in argv[1:])


class EngineProcess(NBoardEngine):
    """One engine of the match: tavrin.nboard's client, with its number, command and depth.

    An engine that fails to start (its command does not run, or it fails its greeting
    or its first pong) is not started again: `failed` holds the fault, and it forfeits
    every game left to it."""

    def __init__(self, number: int, command: str, timeout: float, depth: int = DEFAULT_DEPTH) -> None:
        super().__init__(shlex.split(command), timeout)
        self.number = number
        self.command = command
        self.depth = depth
        if not self.argv:
            self.name = f"engine{number}"
        self.failed: EngineFault | None = None

    @property
    def tag(self) -> str:
        """The engine's name as the PB and PW tags hold it."""
        return tag_name(self.name)

    def start(self) -> None:  # type: ignore[override]
        """Start the engine and greet it; OSError when the command cannot run, EngineFault when it
        fails to answer. Either way `failed` says so from then on."""
        try:
            super().start(self.depth, START_TIMEOUT)
        except OSError as err:
            self.failed = EngineFault("crash", f"the engine cannot be started: {err.strerror or err}")
            self.stop(grace=2.0)
            raise
        except EngineFault as fault:
            self.failed = fault
            raise

    def stop(self, grace: float = QUIT_GRACE) -> None:
        """Quit, giving the engine `grace` seconds to save and exit; then kill it."""
        self.quit(grace)


@dataclass
class GameResult:
    number: int
    opening: Opening
    black: EngineProcess
    white: EngineProcess
    game: Board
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
    tags = Game.played_now(Board(), black.tag, white.tag, place="tavrin match").tags
    tags["TI"] = f"{black.timeout:g}"
    return tags


def _comment(black: EngineProcess, white: EngineProcess, opening: Opening) -> str:
    return (
        f"opening {opening.name}; black at depth {black.depth}: {black.command}; "
        f"white at depth {white.depth}: {white.command}"
    )


def counted_discs(board: Board) -> dict[int, int]:
    """A finished game's discs by the standard count: the empty squares go to the winner,
    shared evenly in a draw, so the two always add up to 64."""
    result = board.outcome()
    assert result is not None, "the game is not over"
    margin = result.black()
    # Discs and empties add up to 64, so 64 + margin is even.
    return {BLACK: (64 + margin) // 2, WHITE: (64 - margin) // 2}


def play_game(number: int, opening: Opening, black: EngineProcess, white: EngineProcess) -> GameResult:
    game = opening.new_game()
    engines = {BLACK: black, WHITE: white}
    tags: dict[str, str] = {}

    def lost(player: int, fault: EngineFault) -> GameResult:
        engines[player].stop(grace=2.0)
        return _result(number, opening, black, white, game, tags, (player, fault))

    # Both are started before the header is made, so it holds the names they give.
    for player, engine in engines.items():
        if engine.failed is not None:
            return lost(player, engine.failed)
        if not engine.running:
            try:
                engine.start()
            except (OSError, EngineFault):
                assert engine.failed is not None
                return lost(player, engine.failed)
    tags.update(_engine_tags(black, white))
    for player, engine in engines.items():
        try:
            engine.send("set game " + Game(game, tags=tags).ggf())
            engine.sync()
        except EngineFault as fault:
            return lost(player, fault)

    while not game.is_game_over():
        player = game.turn
        try:
            answer, seconds = engines[player].go()
        except EngineFault as fault:
            return lost(player, fault)
        try:
            move, value = parse_answer(answer)
            game.push(move, None if value is None else Score.of(value, player), seconds)
        except IllegalMove as err:
            return lost(player, EngineFault("illegal move", f"=== {shown(answer)}: {shown(str(err))}"))
        line = f"move {protocol_move(move)}/{'' if value is None else f'{value:.2f}'}/{seconds:.3f}"
        for side, engine in engines.items():
            try:
                engine.send(line)
            except EngineFault as fault:
                if not game.is_game_over():
                    return lost(side, fault)
                # The last move decided the game; the engine is started afresh for the next.
                engine.stop(grace=2.0)

    return _result(number, opening, black, white, game, tags)


def _result(
    number: int,
    opening: Opening,
    black: EngineProcess,
    white: EngineProcess,
    game: Board,
    tags: dict[str, str],
    forfeit: tuple[int, EngineFault] | None = None,
) -> GameResult:
    """A game's result with its GGF record: the header the engines were sent (made here when a
    forfeit came before it) and the comment; a forfeit scores FORFEIT_DISCS to the other side,
    and RE and the comment say so."""
    head = dict(tags or _engine_tags(black, white))
    comment = _comment(black, white, opening)
    if forfeit is None:
        discs = counted_discs(game)
    else:
        player, fault = forfeit
        discs = {player: 0, (WHITE if player == BLACK else BLACK): FORFEIT_DISCS}
        head["RE"] = f"{discs[BLACK] - discs[WHITE]:+d}:{'t' if fault.kind == 'timeout' else 'r'}"
        comment += f"; {side_name(player)} forfeits, {fault}"
    head["CO"] = comment
    result = GameResult(number, opening, black, white, game, discs, forfeit)
    result.record = Game(game, tags=head).ggf()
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
    return f"[{engine.number}] {engine.tag}"


def _game_line(result: GameResult, total: int) -> str:
    head = (
        f"game {result.number}/{total}, opening {result.opening.name}: "
        f"{_label(result.black)} black {result.discs[BLACK]} - {result.discs[WHITE]} "
        f"{_label(result.white)} white"
    )
    if result.forfeit is not None:
        player, fault = result.forfeit
        return f"{head}: {side_name(player)} forfeits, {fault}"
    return f"{head}: {outcome(result.margin)}"


def score_table(engines: list[EngineProcess], tallies: list[Tally]) -> str:
    labels = [f"{_label(e)}  depth {e.depth}  {e.command}" for e in engines]
    width = max(len("engine"), *map(len, labels))
    lines = [f"{'engine':<{width}}  games  wins  draws  losses  discs  margin  score"]
    for label, t in zip(labels, tallies):
        lines.append(
            f"{label:<{width}}  {t.games:5}  {t.wins:4}  {t.draws:5}  {t.losses:6}  {t.discs:5}"
            f"  {t.margin:+6}  {t.score:4.1f}%"
        )
    return "\n".join(lines)


def run_match(
    commands: list[str],
    games: int | None,
    depths: list[int],
    openings_path: Path | None,
    record_path: Path | None,
    timeout: float,
) -> int:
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
    for engine in engines:
        if uses_time(engine.argv) and engine.depth < MAX_DEPTH:
            print(
                f"tavrin: warning: engine {engine.number} is started with --time, but the match sends it "
                f"`set depth {engine.depth}`, which caps its search first; --depth{engine.number} {MAX_DEPTH} "
                "lets the time govern",
                file=sys.stderr,
            )
    record: TextIO | None = None
    try:
        for engine in engines:
            try:
                engine.start()
            except OSError as err:
                print(f"tavrin match: engine {engine.number} {engine.command!r} does not start: {err}", file=sys.stderr)
                return 1
            except EngineFault as fault:
                # It forfeits its games, each line saying why; the match goes on.
                print(
                    f"tavrin match: engine {engine.number} {engine.command!r} does not start: {fault}; "
                    "it forfeits its games",
                    file=sys.stderr,
                )
        # Opened once the engines run, so a match refused at the start leaves an earlier record alone.
        try:
            record = open(record_path, "w", encoding="utf-8") if record_path is not None else sys.stdout
        except OSError as err:
            print(f"tavrin match: cannot write the record: {err}", file=sys.stderr)
            return 2
        used = min(len(openings), (total + 1) // 2)
        print(
            f"Match: {total} game{'s' * (total != 1)} from {used} opening{'s' * (used != 1)}"
            f", {_label(engines[0])} ({engines[0].command}) at depth {engines[0].depth}"
            f" against {_label(engines[1])} ({engines[1].command}) at depth {engines[1].depth}",
            flush=True,
        )
        tallies = [Tally(), Tally()]
        for index in range(total):
            opening = openings[(index // 2) % len(openings)]
            # Engine 1 takes black in the first game of each opening, engine 2 in the second.
            black, white = (engines[0], engines[1]) if index % 2 == 0 else (engines[1], engines[0])
            result = play_game(index + 1, opening, black, white)
            for engine, side in ((black, BLACK), (white, WHITE)):
                tallies[engine.number - 1].add(result.discs[side], result.discs[WHITE if side == BLACK else BLACK])
            print(_game_line(result, total), flush=True)
            record.write(result.record + "\n")
            record.flush()
        print()
        print(score_table(engines, tallies))
    finally:
        for engine in engines:
            engine.stop()
        if record is not None and record is not sys.stdout:
            record.close()
    return 0


def add_parser(commands: Any) -> None:
    match = commands.add_parser("match", help="play two NBoard engines against each other")
    match.add_argument(
        "engines", nargs=2, metavar="ENGINE", help='engine command line, such as "tavrin nboard --ai-data other.bin"'
    )
    match.add_argument(
        "--games",
        type=options.count_type,
        default=None,
        metavar="N",
        help="number of games (default 10, or two per position of --openings)",
    )
    match.add_argument(
        "--depth",
        type=options.depth_type,
        default=DEFAULT_DEPTH,
        metavar="D",
        help=f"send `set depth D` to both engines (default {DEFAULT_DEPTH})",
    )
    for number in (1, 2):
        match.add_argument(
            f"--depth{number}",
            type=options.depth_type,
            default=None,
            metavar="D",
            help=f"the depth sent to engine {number}, instead of --depth",
        )
    match.add_argument(
        "--openings",
        type=Path,
        default=None,
        metavar="FILE",
        help="start positions, one position line each, instead of the built-in openings",
    )
    match.add_argument(
        "--record",
        type=Path,
        default=None,
        metavar="PATH",
        help="write the games as GGF to PATH (default: on stdout after each game)",
    )
    match.add_argument(
        "--timeout",
        type=options.seconds_type,
        default=DEFAULT_TIMEOUT,
        metavar="S",
        help=f"seconds an engine may take for one answer, sent as the games' clock TI (default {DEFAULT_TIMEOUT:g})",
    )
    match.set_defaults(func=command)


def command(args: argparse.Namespace) -> int:
    depths = [args.depth if own is None else own for own in (args.depth1, args.depth2)]
    return run_match(args.engines, args.games, depths, args.openings, args.record, args.timeout)
