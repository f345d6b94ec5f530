"""Reads and writes AI data files byte by byte, independently of the module.

The one writer of AI data files for the Python tests, and a strict reader
that tells a whole file, as save writes it, from a torn one.
"""

import struct

HEADER = struct.Struct("<6s3i130QI")
# The move count is the format's signed 32-bit field; the value goes as raw
# bits, so NaN compares.
RECORD_HEAD = struct.Struct("<QQBii")
MAGIC = b"TAVRN\0"
VERSION = (0, 1, 0)


def header(keys, count: int, magic: bytes = MAGIC, version=VERSION) -> bytes:
    """keys: the 130 keys in file order; count: the entry count field, any 32 bits."""
    return HEADER.pack(magic, *version, *keys, count)


def record(key: int, value_bits: int, flag: int, depth: int, moves, move_count: int | None = None) -> bytes:
    """One record with its moves. move_count, when given, is what the count field
    claims instead of len(moves): any 32 bits, those from 2**31 up standing for
    the negative count with the same bits."""
    n = len(moves) if move_count is None else move_count
    if n >= 2**31:
        n -= 2**32
    return RECORD_HEAD.pack(key, value_bits, flag, depth, n) + b"".join(struct.pack("<ii", c, r) for c, r in moves)


class TornFile(ValueError):
    pass


def parse(data: bytes):
    """Returns (keys, {key: (value bits, flag, depth, moves)}) of a whole file
    as save writes it: every record complete, each key once, nothing after
    the last record. Raises TornFile otherwise."""
    if len(data) < HEADER.size:
        raise TornFile(f"{len(data)} bytes, shorter than the header")
    magic, v0, v1, v2, *rest = HEADER.unpack_from(data)
    keys, count = tuple(rest[:130]), rest[130]
    if magic[:5] != b"TAVRN" or (v0, v1, v2) != (0, 1, 0):
        raise TornFile("bad magic or version")
    records = {}
    pos = HEADER.size
    for _ in range(count):
        if len(data) - pos < RECORD_HEAD.size:
            raise TornFile(f"cut in record {len(records)}")
        key, value_bits, flag, depth, n = RECORD_HEAD.unpack_from(data, pos)
        pos += RECORD_HEAD.size
        if not 0 <= n <= 64 or len(data) - pos < 8 * n:
            raise TornFile(f"bad or cut move list in record {len(records)}")
        moves = tuple(struct.iter_unpack("<ii", data[pos : pos + 8 * n]))
        pos += 8 * n
        if key in records:
            raise TornFile(f"key {key:#x} written twice")
        records[key] = (value_bits, flag, depth, moves)
    if pos != len(data):
        raise TornFile(f"{len(data) - pos} bytes after the last record")
    return keys, records


def parse_file(path):
    with open(path, "rb") as f:
        return parse(f.read())


def build(keys, count: int, moves_per_record: int) -> bytes:
    """A valid file of count records with distinct keys 1..count, each with
    moves_per_record moves; built from one record template for speed."""
    moves = [(i % 8, (i // 8) % 8) for i in range(moves_per_record)]
    tail = record(0, struct.unpack("<Q", struct.pack("<d", 1.5))[0], ord("E"), 3, moves)[8:]
    return header(keys, count) + b"".join(struct.pack("<Q", k) + tail for k in range(1, count + 1))
