"""GGF game records of single Othello games, read and written.

A record is `(;GM[Othello]PC[..]DT[..]PB[..]PW[..]RE[..]TY[8]BO[8 <64 cells> <side>]B[f5]W[d6/-1.50/2.4]...;)`:
cells a1..h8 `*` black, `O` white, `-` empty, side `*` or `O`; moves alternate
from the side in BO, `PA` is a pass, and a move may carry `/EVAL[/TIME]`
(EVAL in discs from the mover's side, TIME in seconds).  A file may hold
several records, usually one per line; it is read one record at a time, so a
collection of any size costs the memory of one record.

A record ends at the first `;)` outside a value; a value runs from `[` to the
first `]` that no `\\` escapes.  The writer escapes `\\` and `]`, and also the
`;` of `(;` and the `)` of `;)`, so a value never holds either pair as text: readers
that split records at those pairs, without regard to values, read its records too."""

import io
import math
import re
import sys
from collections.abc import Iterator
from dataclasses import dataclass, field
from datetime import UTC, datetime
from pathlib import Path
from typing import TextIO

from .game import Game, IllegalMove, Ply
from .notation import PASS_NAME, Move, parse_cells, parse_move, parse_side, square_name
from .rules import BLACK, EMPTY, WHITE, Board, final_margin, flips, opponent, play, start_board
from .values import for_mover, mover_score

_ITEM = re.compile(r"\s*([A-Za-z]+)\[((?:[^\]\\]|\\.)*)\]", re.S)
_REST_BLANK = re.compile(r"\s*\Z")
# A record of a whole game with long comments stays far below this; what is
# longer is refused before it is parsed, so a hostile record cannot hold a
# reader for long or fill its memory.
MAX_RECORD_CHARS = 1 << 20
# A whole record, found before it is parsed: '(;', then text outside values and
# whole values, then ';)'. Possessive repeats keep a failed match (a record cut
# short at the end of what was read so far) linear in its length.
_RECORD = re.compile(r"\(;(?:[^\[;]++|;(?!\))|\[(?:[^\]\\]++|\\.)*+\])*+;\)", re.S)
# What ends a value, and what opens one or ends the record outside values: the
# steps of skipping a record too long to be held.
_VALUE_END = re.compile(r"\\.|\]", re.S)
_VALUE_OR_END = re.compile(r"\[|;\)")
# Characters read from a file at a time, at least.
_BLOCK = 1 << 16
_NO_GAME = "no GGF game found: a game starts with '(;'"
_CELL_GLYPHS = {EMPTY: "-", BLACK: "*", WHITE: "O"}
_SIDE_GLYPHS = {BLACK: "*", WHITE: "O"}


class GGFError(ValueError):
    """A record that cannot be read, or whose moves break the rules; the message names the first fault."""


@dataclass
class GameRecord:
    """A game with its tags (all of them, unknown ones included, in file order)."""

    game: Game
    tags: dict[str, str] = field(default_factory=dict)


# What the writer escapes: the escape itself, the end of a value, and the pairs
# that open and close a record.
_ESCAPED = re.compile(r"[\\\]]|(?<=\();|(?<=;)\)")


def _escape(text: str) -> str:
    return _ESCAPED.sub(lambda m: "\\" + m.group(), text)


def _unescape(text: str) -> str:
    return re.sub(r"\\(.)", r"\1", text, flags=re.S) if "\\" in text else text


def _parse_board(value: str) -> tuple[Board, int]:
    words = value.split()
    if not words or words[0] != "8":
        raise GGFError(f"BO[{value}] is not an 8x8 board: it must start with 8")
    if len(words) < 3:
        raise GGFError(f"BO[{value}] needs 64 cells and the side to move")
    try:
        return parse_cells("".join(words[1:-1])), parse_side(words[-1])
    except ValueError as err:
        raise GGFError(f"BO: {err}") from None


def _parse_move(tag: str, value: str) -> tuple[Move, float | None, float | None]:
    parts = value.split("/")
    try:
        move = parse_move(parts[0])
    except ValueError:
        raise GGFError(f"{tag}[{value}]: {parts[0]!r} is not a square or PA") from None
    numbers: list[float | None] = []
    for part in parts[1:3]:
        try:
            number = float(part) if part.strip() else None
        except ValueError:
            raise GGFError(f"{tag}[{value}]: {part!r} is not a number") from None
        if number is not None and not math.isfinite(number):
            raise GGFError(f"{tag}[{value}]: {part!r} is not a finite number")
        numbers.append(number)
    numbers += [None] * (2 - len(numbers))
    return move, numbers[0], numbers[1]


def parse_move_text(text: str) -> tuple[Move, float | None, float | None]:
    """`f5`, `F5/-1.50`, `c3//2.4`, `PA`: a move with its EVAL (mover's side) and TIME, each optional."""
    return _parse_move("move", text.strip())


def parse_game(text: str) -> GameRecord:
    """One record -> the game it describes; GGFError names the first fault, the first illegal move included."""
    if len(text) > MAX_RECORD_CHARS:
        raise GGFError(f"the record holds {len(text):,} characters; at most {MAX_RECORD_CHARS:,} are read")
    body = text.strip()
    if not body.startswith("(;") or not body.endswith(";)"):
        raise GGFError("a GGF game starts with '(;' and ends with ';)'")
    inner = body[2:-2]
    tags: dict[str, str] = {}
    moves: list[tuple[str, Move, float | None, float | None]] = []
    pos = 0
    while pos < len(inner):
        if _REST_BLANK.match(inner, pos):
            break
        match = _ITEM.match(inner, pos)
        if not match:
            raise GGFError(f"unreadable text at {inner[pos : pos + 20].strip()!r}: items are TAG[value]")
        tag, value = match.group(1).upper(), _unescape(match.group(2))
        if tag in ("B", "W"):
            moves.append((tag, *_parse_move(tag, value)))
        else:
            tags.setdefault(tag, value)
        pos = match.end()
    if tags.get("GM", "Othello").lower() != "othello":
        raise GGFError(f"GM[{tags['GM']}] is not an Othello game")
    if "TY" in tags and not tags["TY"].strip().startswith("8"):
        raise GGFError(f"TY[{tags['TY']}] is not the 8x8 board")
    board, player = _parse_board(tags["BO"]) if "BO" in tags else (start_board(), BLACK)
    game = Game(board, player)
    for number, (tag, move, evaluation, seconds) in enumerate(moves, 1):
        expected = "B" if game.player == BLACK else "W"
        if tag != expected:
            raise GGFError(f"move {number}: {tag}[...] but it is {expected}'s turn")
        _play_move(game, move, evaluation, seconds)
    return GameRecord(game, tags)


def _play_move(game: Game, move: Move, evaluation: float | None, seconds: float | None) -> None:
    """Plays a record's move on `game` as Game.play does; GGFError says why the rules refuse it.

    A square is checked with one flip scan from it rather than a generation of every
    legal move, which makes a record many times faster to read; a pass, and a square
    that turns nothing, go through Game.play, so the game's own rules judge them and
    word the fault."""
    mover = game.player
    # A record's EVAL is from the mover's side; plies keep black's view.
    value = None if evaluation is None else for_mover(evaluation, mover)
    turned = flips(game.board, mover, move) if move is not None else []
    if move is None or not turned:
        try:
            game.play(move, value, seconds)
        except IllegalMove as err:
            raise GGFError(str(err)) from None
        return
    play(game.board, mover, move)
    game.plies.append(Ply(mover, move, turned, value, seconds))
    game.player = opponent(mover)


class _RecordReader:
    """What read_records has read of a file and not yet given: `buffer` from `pos` on."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.buffer = ""
        self.pos = 0
        self.count = 0  # records given so far

    def _more(self, keep_from: int) -> bool:
        """Keeps the buffer from `keep_from` on (which becomes `pos` 0) and reads more, at
        least as much as it keeps, so a long record is rescanned a bounded number of times;
        False at the end of the file."""
        block = self.stream.read(max(_BLOCK, len(self.buffer) - keep_from))
        self.buffer, self.pos = self.buffer[keep_from:] + block, 0
        return bool(block)

    def records(self) -> Iterator[str | GGFError]:
        while True:
            start = self.buffer.find("(;", self.pos)
            if start == -1:
                # A '(' at the end may open a record with the next block.
                end = len(self.buffer)
                if not self._more(max(self.pos, end - 1) if self.buffer.endswith("(") else end):
                    return
                continue
            record = _RECORD.match(self.buffer, start)
            held = len(self.buffer) - start
            if record is not None and record.end() - start <= MAX_RECORD_CHARS:
                self.count += 1
                self.pos = record.end()
                yield record.group()
            elif record is None and held <= MAX_RECORD_CHARS:
                if not self._more(start):
                    raise GGFError(f"game {self.count + 1} has no closing ';)'")
            else:
                self.count += 1
                self.pos = start
                yield GGFError(f"the record holds more than {MAX_RECORD_CHARS:,} characters; longer ones are not read")
                if record is not None:
                    self.pos = record.end()
                elif not self._skip():
                    raise GGFError(f"game {self.count} has no closing ';)'")

    def _skip(self) -> bool:
        """Moves past the end of the record at `pos`, holding no more than a block of it at a
        time; False when the file ends first."""
        pos, inside = self.pos + 2, False
        while True:
            step = (_VALUE_END if inside else _VALUE_OR_END).search(self.buffer, pos)
            if step is not None:
                pos = step.end()
                if step.group() == ";)":
                    self.pos = pos
                    return True
                # '[' opens a value, ']' closes it, an escaped character leaves it open.
                inside = step.group() != "]"
                continue
            # Nothing in what is held ends a step; a last backslash or ';' may begin one.
            end = len(self.buffer)
            if not self._more(max(pos, end - 1) if self.buffer.endswith("\\" if inside else ";") else end):
                return False
            pos = 0


def read_records(stream: TextIO) -> Iterator[str | GGFError]:
    """The records of an open file, in order, each as its text; the file is read a block at a
    time, and nothing after the last record given.

    A record longer than MAX_RECORD_CHARS is skipped without being held: a GGFError saying
    so (given, not raised) takes its place, so the records after it keep their numbers.
    GGFError is raised when the file ends inside a record."""
    return _RecordReader(stream).records()


def parse_record(number: int, item: str | GGFError) -> GameRecord:
    """Record `number` as read_records gives it -> its game; GGFError names the game and its fault."""
    try:
        if isinstance(item, GGFError):
            raise item
        return parse_game(item)
    except GGFError as err:
        raise GGFError(f"game {number}: {err}") from None


def read_games(stream: TextIO) -> Iterator[GameRecord]:
    """The games of an open file, in order, one parsed at a time; GGFError at the first record
    that cannot be read, or at the end when there was none."""
    number = 0
    for number, item in enumerate(read_records(stream), 1):
        yield parse_record(number, item)
    if not number:
        raise GGFError(_NO_GAME)


def parse_games(text: str) -> list[GameRecord]:
    return list(read_games(io.StringIO(text)))


def find_game(stream: TextIO, number: int | None) -> tuple[GameRecord | None, int]:
    """Game `number` of an open file (None: the last one) and the count of records read.

    Only that game is parsed, and nothing is read after it: the game is found in time
    in proportion to the records before it. (None, count) when the file holds fewer;
    GGFError when it holds none, or when the game cannot be read."""
    count = 0
    last: str | GGFError | None = None
    for count, item in enumerate(read_records(stream), 1):
        if count == number:
            return parse_record(count, item), count
        last = item
    if not count or last is None:
        raise GGFError(_NO_GAME)
    return (parse_record(count, last) if number is None else None), count


def _result(game: Game) -> str:
    if not game.over():
        return "?"
    return f"{final_margin(game.board):+d}"


def format_game(game: Game, tags: dict[str, str] | None = None) -> str:
    """One line of GGF. Engine moves carry their value (discs from the mover's side) and time.

    `tags` adds or replaces header tags (PB, PW, PC, DT, ...); GM, TY, BO and, for a finished
    game, RE come from the game itself."""
    head: dict[str, str] = {"GM": "Othello", "PC": "tavrin", "DT": "", "PB": "", "PW": "", "RE": _result(game)}
    head.update(tags or {})
    if game.over():
        head["RE"] = _result(game)
    head["TY"] = "8"
    cells = "".join(_CELL_GLYPHS.get(v, "-") for row in game.start_board for v in row)
    head["BO"] = f"8 {cells} {_SIDE_GLYPHS[game.start_player]}"
    items = [f"{tag}[{_escape(value)}]" for tag, value in head.items()]
    for ply in game.plies:
        text = PASS_NAME.upper() if ply.move is None else square_name(ply.move)
        extra = ""
        if ply.value is not None:
            extra = f"/{mover_score(ply.value, ply.player):.2f}"
        if ply.seconds is not None:
            extra = (extra or "/") + f"/{ply.seconds:.3f}"
        items.append(f"{'B' if ply.player == BLACK else 'W'}[{text}{extra}]")
    return "(;" + "".join(items) + ";)"


def record_date() -> str:
    """Now, as GGF writes dates: `2026.12.16_18:23:25.UTC`."""
    return datetime.now(UTC).strftime("%Y.%m.%d_%H:%M:%S.UTC")


def record_tags(black: str, white: str, place: str = "tavrin") -> dict[str, str]:
    """The header of a game played now: place, date and time (UTC) and the players' names."""
    return {"PC": place, "DT": record_date(), "PB": black, "PW": white}


def append_game(path: Path, game: Game, tags: dict[str, str] | None = None) -> None:
    """Add the game to a file of records, one game a line, making its directory; OSError when it cannot."""
    line = format_game(game, tags) + "\n"
    path.parent.mkdir(parents=True, exist_ok=True)
    # One write of one whole line, so a reader never meets half a game.
    with open(path, "a", encoding="utf-8") as out:
        out.write(line)


def add_record(path: Path, game: Game, tags: dict[str, str]) -> bool:
    """append_game, with a failure told on stderr rather than raised: the run goes on."""
    try:
        append_game(path, game, tags)
        return True
    except OSError as err:
        print(f"tavrin: warning: the game record was not written to {path}: {err.strerror or err}", file=sys.stderr)
        return False
