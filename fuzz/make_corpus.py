"""Writes the seed corpus of the AI data file fuzzer into fuzz/corpus/.

Small files that reach every branch of the reader: an empty table, records
with no moves and with the most moves (also followed by more records, so
that a move count one too large still finds bytes to read), repeated keys, odd flag bytes and
doubles, bytes after the last record, and a few files refused at each check.
Run again after changing it; the output is deterministic.
"""

import math
import pathlib
import random
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def header(keys, count):
    return b"TAVRN\0" + struct.pack("<3i", 0, 1, 0) + struct.pack("<130Q", *keys) + struct.pack("<I", count)


def record(key, value, flag, depth, moves):
    out = struct.pack("<QdBii", key, value, flag, depth, len(moves))
    for col, row in moves:
        out += struct.pack("<ii", col, row)
    return out


def ai_file(keys, records, count=None):
    body = b"".join(record(*r) for r in records)
    return header(keys, len(records) if count is None else count) + body


def main():
    rng = random.Random(7)
    keys = [rng.getrandbits(64) for _ in range(130)]
    zero_keys = [0] * 130
    some = [
        (0x1234, 12.5, ord("E"), 3, [(2, 3), (5, 4)]),
        (0xFFFF_FFFF_FFFF_FFFF, -100010.0, ord("L"), 1, []),
        (0, math.inf, ord("U"), 0, [(0, 0)]),
    ]
    files = {
        "empty_table": ai_file(keys, []),
        "zero_keys_empty_table": ai_file(zero_keys, []),
        "three_records": ai_file(keys, some),
        "repeated_key": ai_file(keys, [some[0], (0x1234, -1.0, ord("U"), 2, [(7, 7)])]),
        "odd_fields": ai_file(keys, [(5, math.nan, 0, -7, [(-1, 99), (2**31 - 1, -(2**31))])]),
        "full_move_list": ai_file(keys, [(9, 0.0, ord("E"), 2, [(i % 8, i // 8) for i in range(64)])]),
        "full_move_list_then_more": ai_file(keys, [(9, 0.0, ord("E"), 2, [(i % 8, i // 8) for i in range(64)])] + some),
        "trailing_bytes": ai_file(keys, some[:1]) + b"\x00trailing",
        "sixth_magic_byte": b"TAVRNX" + ai_file(keys, some[:1])[6:],
        "bad_version": ai_file(keys, some[:1]).replace(struct.pack("<3i", 0, 1, 0), struct.pack("<3i", 0, 1, 1), 1),
        "count_too_big": ai_file(keys, some[:2], count=3),
        "count_huge": ai_file(keys, some[:1], count=0xFFFF_FFFF),
        "move_count_65": ai_file(keys, [])[:-4] + struct.pack("<I", 1) + struct.pack("<QdBii", 1, 0.0, 69, 1, 65),
        "move_count_negative": ai_file(keys, [])[:-4] + struct.pack("<I", 1) + struct.pack("<QdBii", 1, 0.0, 69, 1, -1),
        "cut_in_record": ai_file(keys, some)[:-5],
        "cut_in_keys": ai_file(keys, [])[:600],
        "cut_in_side_to_move_keys": ai_file(keys, some)[:1050],
    }
    CORPUS.mkdir(exist_ok=True)
    for old in CORPUS.iterdir():
        old.unlink()
    for name, data in files.items():
        (CORPUS / name).write_bytes(data)


if __name__ == "__main__":
    main()
