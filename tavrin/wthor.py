"""WTHOR game files (`.wtb`, one file per year of the standard game collection), read and written.

A file is a 16-byte header and one 68-byte record per game, little-endian:

    header  century, year, month, day of the file's creation (bytes); game count (u32);
            count of records of the collection's other files (u16, 0 in a game file);
            the games' year (u16); board size (byte, 0 or 8 for 8x8); game type (byte);
            depth of the theoretical scores (byte); reserved (byte)
    record  tournament, black player, white player numbers (u16 each); black's disc count
            (byte); black's theoretical disc count (byte); 60 move bytes 10*row + col with
            rows and columns 1 to 8 (11 is a1, 88 is h8), 0 after the last move

Every game starts from the standard position with black to move. Passes are not
written: a move that the side to move cannot play, when that side has no move at
all, is the other side's, after a pass; a game read back ends at its last move,
with no pass after it.  Disc counts give the empty squares of a
finished game to its winner (half each in a draw), so black's count b stands for
the result 2*b - 64 from black's side.

Games are numbered by their records, from 1. An open file is read one record
at a time, and game N is read from its place, 16 + 68 * (N - 1), alone.
"""

import io
import os
import re
import struct
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from datetime import UTC, date, datetime
from pathlib import Path
from typing import BinaryIO

from .game import Game, Ply
from .ggf import GameRecord
from .notation import side_name, square_name
from .rules import BLACK, EMPTY, SIZE, Board, Square, flips, legal_moves, opponent, play, score, start_board

HEADER = struct.Struct("<4BIHH4B")
RECORD_HEAD = struct.Struct("<3H2B")
MOVES_PER_RECORD = 60
RECORD_SIZE = RECORD_HEAD.size + MOVES_PER_RECORD
DISCS = SIZE * SIZE
BOARD_SIZES = (0, 8)  # both mean the 8x8 board

# Tag values of the numbers a record holds; the collection's player and
# tournament files, which would give their names, are separate files.
_TOURNAMENT = "WTHOR tournament {}"
_PLAYER = "player {}"
_NUMBERED = {
    "PC": re.compile(r"WTHOR tournament (\d+)"),
    "PB": re.compile(r"player (\d+)"),
    "PW": re.compile(r"player (\d+)"),
}
_RESULT = re.compile(r"\s*([+-]?\d+)(?:\.0*)?(?::[rts])?\s*")


class WthorError(ValueError):
    """A file that is not a WTHOR game file of the 8x8 board, or games that cannot be written as one."""


@dataclass
class WthorFile:
    """A file's header fields, its readable games, and one message per record that was skipped."""

    created: tuple[int, int, int, int]  # century, year in the century, month, day
    game_count: int  # records in the file, skipped ones included
    other_count: int
    year: int
    board_size: int
    game_type: int
    depth: int
    games: list[GameRecord] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)


def result_text(black_discs: int) -> str:
    """Black's disc count with the empties given to the winner -> the result from black's side, `+12`, `-4`, `+0`."""
    return f"{2 * black_discs - DISCS:+d}"


def _square_of(byte: int) -> Square | None:
    row, col = divmod(byte, 10)
    return (col - 1, row - 1) if 1 <= row <= SIZE and 1 <= col <= SIZE else None


def _byte_of(square: Square) -> int:
    col, row = square
    return 10 * (row + 1) + col + 1


def _replay(moves: bytes) -> Game:
    """The game of a record's move bytes, passes put back; ValueError names the first bad move.

    Each move is checked with one flip scan from its square rather than a full move
    generation, which makes a year's file tens of times faster to read; the full
    generation runs only when the move is not the mover's, to tell a pass from a fault."""
    game = Game()
    board, player = game.board, game.player
    end = moves.find(0)
    end = len(moves) if end == -1 else end
    for number, byte in enumerate(moves, 1):
        if number > end:
            if byte:
                raise ValueError(f"move {number}: byte {byte} after the last move (the 0 of move {end + 1})")
            continue
        square = _square_of(byte)
        if square is None:
            raise ValueError(f"move {number}: byte {byte} is not a square (10*row + col, each 1 to 8)")
        turned = flips(board, player, square)
        if not turned:
            other = opponent(player)
            turned = flips(board, other, square)
            if not turned:
                raise ValueError(f"move {number}: neither side can play {square_name(square)}")
            if legal_moves(board, player):
                raise ValueError(
                    f"move {number}: {square_name(square)} is not a legal move for "
                    f"{side_name(player)}, who has other moves"
                )
            game.plies.append(Ply(player, None))
            player = other
        play(board, player, square)
        game.plies.append(Ply(player, square, turned))
        player = opponent(player)
    game.player = player
    return game


def _header(head: bytes, size: int) -> WthorFile:
    """The header's fields, checked against the size of the whole file."""
    if size < HEADER.size:
        raise WthorError(f"the file has {size} bytes: a WTHOR header alone is {HEADER.size}")
    century, year2, month, day, count, other, year, board, kind, depth, _ = HEADER.unpack_from(head)
    if board not in BOARD_SIZES:
        raise WthorError(f"board size {board} is not supported: only 8x8 games (size byte 0 or 8)")
    body = size - HEADER.size
    records, rest = divmod(body, RECORD_SIZE)
    if rest:
        raise WthorError(
            f"{body} bytes after the header are not whole {RECORD_SIZE}-byte game records "
            f"({records} records and {rest} bytes more)"
        )
    if count != records:
        raise WthorError(f"the header counts {count} games but the file holds {records}")
    return WthorFile((century, year2, month, day), count, other, year, board, kind, depth)


def _game(wthor: WthorFile, number: int, data: bytes) -> GameRecord:
    """Record `number` (from 1) -> its game; WthorError names the game and the first bad move or
    count in it."""
    if len(data) < RECORD_SIZE:
        raise WthorError(f"game {number}: the file ends inside it")
    tournament, black, white, discs, theoretical = RECORD_HEAD.unpack_from(data)
    try:
        for name, count in (("disc count", discs), ("theoretical disc count", theoretical)):
            if count > DISCS:
                raise ValueError(f"black's {name} is {count}, more than {DISCS}")
        game = _replay(data[RECORD_HEAD.size : RECORD_SIZE])
    except ValueError as err:
        raise WthorError(f"game {number}: {err}") from None
    tags = {
        "PC": _TOURNAMENT.format(tournament),
        "DT": str(wthor.year),
        "PB": _PLAYER.format(black),
        "PW": _PLAYER.format(white),
        "RE": result_text(discs),
        "TH": result_text(theoretical),
    }
    return GameRecord(game, tags)


def read_header(stream: BinaryIO) -> WthorFile:
    """The header of an open file (seekable, read from its start), checked against the file's
    size, with no games; the stream is left at the first record."""
    head = stream.read(HEADER.size)
    size = stream.seek(0, os.SEEK_END)
    stream.seek(HEADER.size)
    return _header(head, size)


def read_games(stream: BinaryIO, wthor: WthorFile) -> Iterator[GameRecord | WthorError]:
    """The games of an open file, after read_header, one record read at a time: each game, or
    in its place the WthorError that names it and why it cannot be read (given, not raised)."""
    for number in range(1, wthor.game_count + 1):
        try:
            yield _game(wthor, number, stream.read(RECORD_SIZE))
        except WthorError as err:
            yield err


def find_game(stream: BinaryIO, number: int | None) -> tuple[GameRecord | None, int]:
    """Game `number` of an open file (None: the last one) and the count of games the file holds.

    The game is read from its place alone, the records before it unread. (None, count) when
    the file holds fewer; WthorError when it holds none, or is not a WTHOR file, or when the
    game's record cannot be read."""
    wthor = read_header(stream)
    count = wthor.game_count
    if not count:
        raise WthorError("the file holds no game")
    number = count if number is None else number
    if number > count:
        return None, count
    stream.seek(HEADER.size + RECORD_SIZE * (number - 1))
    return _game(wthor, number, stream.read(RECORD_SIZE)), count


def parse_wtb(data: bytes) -> WthorFile:
    """A file's bytes -> its header and games; WthorError names what makes the file unreadable.

    A record whose moves break the rules, or that holds a byte that is not a move or
    a disc count, is skipped with one message naming its game and move number."""
    stream = io.BytesIO(data)
    wthor = read_header(stream)
    for game in read_games(stream, wthor):
        if isinstance(game, WthorError):
            wthor.skipped.append(str(game))
        else:
            wthor.games.append(game)
    return wthor


def read_wtb(source: str | os.PathLike[str] | bytes | bytearray | memoryview) -> WthorFile:
    """A file by its path, or its content as bytes; OSError when the path cannot be read."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return parse_wtb(bytes(source))
    return parse_wtb(Path(source).read_bytes())


# Writing.


def _number(record: GameRecord, tag: str) -> int:
    match = _NUMBERED[tag].fullmatch(record.tags.get(tag, "").strip())
    return int(match.group(1)) if match else 0


def _tagged_discs(record: GameRecord, tag: str) -> int | None:
    match = _RESULT.fullmatch(record.tags.get(tag, ""))
    if not match:
        return None
    difference = int(match.group(1))
    return (difference + DISCS) // 2 if -DISCS <= difference <= DISCS and difference % 2 == 0 else None


def final_discs(board: Board) -> int:
    """Black's disc count with the empty squares given to the side ahead (half each when level)."""
    black, white = score(board)
    empty = sum(row.count(EMPTY) for row in board)
    return black + (empty if black > white else 0 if black < white else empty // 2)


def _discs(record: GameRecord) -> tuple[int, int]:
    """Black's counts, actual and theoretical.

    A finished game's count is its final board's; an unfinished one (resigned,
    timed out) keeps the RE of its record, or else counts where it stopped. A
    theoretical count that no TH tag gives is taken to be the actual one."""
    game = record.game
    tagged = _tagged_discs(record, "RE")
    actual = final_discs(game.board) if game.over() or tagged is None else tagged
    theoretical = _tagged_discs(record, "TH")
    return actual, actual if theoretical is None else theoretical


def _record(number: int, record: GameRecord) -> bytes:
    game = record.game
    if game.start_board != start_board() or game.start_player != BLACK:
        raise WthorError(f"game {number}: it does not start from the standard position with black to move")
    moves = bytes(_byte_of(p.move) for p in game.plies if p.move is not None)
    numbers = [_number(record, tag) for tag in ("PC", "PB", "PW")]
    for tag, value in zip(("PC", "PB", "PW"), numbers):
        if value > 0xFFFF:
            raise WthorError(f"game {number}: {tag}[{record.tags[tag]}]: numbers go up to {0xFFFF}")
    return RECORD_HEAD.pack(*numbers, *_discs(record)) + moves.ljust(MOVES_PER_RECORD, b"\0")


def _default_year(games: Sequence[GameRecord]) -> int:
    for record in games:
        match = re.match(r"\s*(\d{4})", record.tags.get("DT", ""))
        if match:
            return int(match.group(1))
    return datetime.now(UTC).year


def write_wtb(
    games: Iterable[GameRecord],
    *,
    year: int | None = None,
    created: date | None = None,
    depth: int = 0,
    game_type: int = 0,
) -> bytes:
    """The bytes of a file of these games (each from the standard position).

    `year` defaults to the first DT that starts with one, else this year; `created`
    to today. Tournament and player numbers come from PC, PB and PW as the reader
    writes them (0 for any other text)."""
    records = list(games)
    year = _default_year(records) if year is None else year
    created = datetime.now(UTC).date() if created is None else created
    if not 0 <= year <= 0xFFFF:
        raise WthorError(f"year {year} does not fit the header (0 to {0xFFFF})")
    for name, value in (("depth", depth), ("game type", game_type)):
        if not 0 <= value <= 0xFF:
            raise WthorError(f"{name} {value} does not fit the header (0 to 255)")
    header = HEADER.pack(
        created.year // 100,
        created.year % 100,
        created.month,
        created.day,
        len(records),
        0,
        year,
        SIZE,
        game_type,
        depth,
        0,
    )
    return header + b"".join(_record(n, record) for n, record in enumerate(records, 1))
