"""GGF game records of single Othello games, read and written.

A record is `(;GM[Othello]PC[..]DT[..]PB[..]PW[..]RE[..]TY[8]BO[8 <64 cells> <side>]B[f5]W[d6/-1.50/2.4]...;)`:
cells a1..h8 `*` black, `O` white, `-` empty, side `*` or `O`; moves alternate
from the side in BO, `PA` is a pass, and a move may carry `/EVAL[/TIME]`
(EVAL in discs from the mover's side, TIME in seconds).  A file may hold
several records, usually one per line."""

import math
import re
import sys
from dataclasses import dataclass, field
from datetime import UTC, datetime
from pathlib import Path

from .game import Game, IllegalMove
from .notation import PASS_NAME, Move, parse_cells, parse_move, parse_side, square_name
from .rules import BLACK, EMPTY, WHITE, Board, final_margin, start_board
from .values import from_mover, mover_score

_ITEM = re.compile(r"\s*([A-Za-z]+)\[((?:[^\]\\]|\\.)*)\]", re.S)
_REST_BLANK = re.compile(r"\s*\Z")
# A record of a whole game with long comments stays far below this; what is
# longer is refused before it is parsed, so a hostile record cannot hold a
# reader for long or fill its memory.
MAX_RECORD_CHARS = 1 << 20
_CELL_GLYPHS = {EMPTY: "-", BLACK: "*", WHITE: "O"}
_SIDE_GLYPHS = {BLACK: "*", WHITE: "O"}


class GGFError(ValueError):
    """A record that cannot be read, or whose moves break the rules; the message names the first fault."""


@dataclass
class GameRecord:
    """A game with its tags (all of them, unknown ones included, in file order)."""

    game: Game
    tags: dict[str, str] = field(default_factory=dict)


def _escape(text: str) -> str:
    return text.replace("\\", "\\\\").replace("]", "\\]")


def _unescape(text: str) -> str:
    return re.sub(r"\\(.)", r"\1", text)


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
            raise GGFError(f"unreadable text at {inner[pos:pos + 20].strip()!r}: items are TAG[value]")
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
        mover = game.player
        try:
            # A record's EVAL is from the mover's side; plies keep black's view.
            game.play(move, None if evaluation is None else from_mover(evaluation, mover), seconds)
        except IllegalMove as err:
            raise GGFError(str(err)) from None
    return GameRecord(game, tags)


def split_games(text: str) -> list[str]:
    """The records of a file, in order (a record may span lines)."""
    games: list[str] = []
    start = text.find("(;")
    while start != -1:
        end = text.find(";)", start)
        if end == -1:
            raise GGFError(f"game {len(games) + 1} has no closing ';)'")
        games.append(text[start:end + 2])
        start = text.find("(;", end + 2)
    return games


def parse_games(text: str) -> list[GameRecord]:
    games = []
    for number, chunk in enumerate(split_games(text), 1):
        try:
            games.append(parse_game(chunk))
        except GGFError as err:
            raise GGFError(f"game {number}: {err}") from None
    if not games:
        raise GGFError("no GGF game found: a game starts with '(;'")
    return games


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
