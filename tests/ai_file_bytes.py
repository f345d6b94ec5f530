"""Reads and writes AI data files byte by byte, independently of the module.

Used by the reliability tests to tell a whole file from a torn one and to
craft large files quickly.
"""

import struct

HEADER = struct.Struct("<6s3i130QI")
RECORD_HEAD = struct.Struct("<QQBii")  # value as raw bits, so NaN compares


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
    head = HEADER.pack(b"TAVRN\0", 0, 1, 0, *keys, count)
    moves = b"".join(struct.pack("<ii", i % 8, (i // 8) % 8) for i in range(moves_per_record))
    tail = struct.pack("<Bii", ord("E"), 3, moves_per_record) + moves
    value = struct.pack("<d", 1.5)
    return head + b"".join(struct.pack("<Q", k) + value + tail for k in range(1, count + 1))
