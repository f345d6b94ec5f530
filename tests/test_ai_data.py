"""The AI data file: init and save, damaged files, paths and safe replacement."""

import math
import os
import struct

import pytest

import _tavrin

import ai_file_bytes
from conftest import HEADER, INF, AIData, bits, parse_ai_data, run_python, seeded_keys, start_board

TESTS_DIR = os.path.dirname(__file__)


def sample(seed=5) -> AIData:
    ai = seeded_keys(seed)
    ai.records = [
        (1, bits(-35.53583333333333), ord("E"), 1, ((3, 2), (2, 3), (5, 4), (4, 5))),
        (0, bits(0.0), ord("L"), 0, ()),
        (2**64 - 1, bits(INF), ord("U"), -7, ((7, 7),)),
        (12345, bits(math.nan), ord("?"), 2**31 - 1, tuple((-(2**31), 2**31 - 1) for _ in range(64))),
        (99, bits(-INF), 0, -(2**31), ((100, -100),)),
    ]
    return ai


def test_empty_table_file_is_header_only_and_records_are_sized_by_moves(engine):
    data = engine.snapshot()
    assert len(data) == 1062 == HEADER.size
    assert data[:18] == b"TAVRN\0" + bytes([0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0])
    ai = sample()
    engine.load(ai)
    data = engine.snapshot()
    assert len(data) == 1062 + sum(25 + 8 * len(r[4]) for r in ai.records)


SEARCH_AND_SAVE = (
    "import _tavrin, sys\n"
    "from conftest import start_board\n"
    "_tavrin.init(sys.argv[1])\n"
    "print(_tavrin.minimax_moves(start_board(), 1, 4, float('-inf'), float('inf')))\n"
    "_tavrin.save(sys.argv[2])\n"
)


def test_round_trip_across_processes(tmp_path):
    first, second, third = (tmp_path / f"{n}.bin" for n in ("first", "second", "third"))
    searched = run_python(SEARCH_AND_SAVE, first, first, cwd=TESTS_DIR).stdout
    saved = parse_ai_data(first.read_bytes())
    assert len(saved.records) > 10

    run_python("import _tavrin, sys\n_tavrin.init(sys.argv[1])\n_tavrin.save(sys.argv[2])\n", first, second)
    again = parse_ai_data(second.read_bytes())
    assert again.keys == saved.keys
    assert sorted(again.records) == sorted(saved.records)

    # A new run finds the root entry it learnt and answers from it, adding nothing.
    assert run_python(SEARCH_AND_SAVE, first, third, cwd=TESTS_DIR).stdout == searched
    assert sorted(parse_ai_data(third.read_bytes()).records) == sorted(saved.records)


def test_odd_records_survive_load_and_save_unchanged(engine):
    ai = sample()
    engine.load(ai)
    state = engine.state()
    assert state.keys == ai.keys
    assert sorted(state.records) == sorted(ai.records)


def test_load_merges_into_the_table_and_later_records_win(engine):
    _tavrin.minimax_moves(start_board(), 1, 2, -INF, INF)
    searched = engine.state().table()
    ai = sample()
    ai.records.append((1, bits(2.5), ord("U"), 3, ((1, 1),)))
    engine.load(ai)
    table = engine.state().table()
    assert table[1] == (bits(2.5), ord("U"), 3, ((1, 1),))
    assert all(table[k] == v for k, v in searched.items())
    assert len(table) == len(searched) + len(sample().records)


def damaged():
    good = sample().to_bytes()
    first_record = HEADER.size

    def with_count(n, moves):
        return seeded_keys(9).header_bytes(1) + ai_file_bytes.record(5, bits(1.0), ord("E"), 1, moves, move_count=n)

    return {
        "wrong magic": b"TAVRX" + good[5:],
        "version 0,1,1": good[:6] + struct.pack("<3i", 0, 1, 1) + good[18:],
        "version 1,0,0": good[:6] + struct.pack("<3i", 1, 0, 0) + good[18:],
        "cut in the header": good[:700],
        "cut before the count": good[:1060],
        "cut in a record": good[: first_record + 40],
        "count above the records": sample().to_bytes(count=len(sample().records) + 1),
        "count 2**32-1 on a short file": sample().to_bytes(count=2**32 - 1),
        "move count 65": with_count(65, tuple((0, 0) for _ in range(65))),
        "move count -1": with_count(-1, ()),
        "empty file": b"",
    }


@pytest.mark.parametrize("content", damaged().values(), ids=damaged().keys())
def test_damaged_file_gives_fresh_keys_and_an_empty_table(engine, content):
    _tavrin.minimax_moves(start_board(), 1, 2, -INF, INF)
    before = engine.state()
    path = engine.path()
    with open(path, "wb") as f:
        f.write(content)
    _tavrin.init(path)
    after = engine.state()
    assert after.records == []
    assert after.keys != before.keys and after.keys != seeded_keys(9).keys and after.keys != sample().keys
    with open(path, "rb") as f:
        assert f.read() == content, "init never writes the file"


@pytest.mark.parametrize("where", ["missing", "directory"])
def test_missing_file_or_directory_falls_back(engine, tmp_path, where):
    _tavrin.minimax_moves(start_board(), 1, 2, -INF, INF)
    before = engine.state()
    target = tmp_path / "nothing-here"
    if where == "directory":
        target.mkdir()
    _tavrin.init(str(target))
    after = engine.state()
    assert after.records == [] and after.keys != before.keys
    assert target.is_dir() if where == "directory" else not target.exists()


@pytest.mark.parametrize("variant", ["sixth magic byte", "trailing bytes"])
def test_accepted_oddities(engine, variant):
    ai = sample()
    data = ai.to_bytes()
    data = data[:5] + b"\x07" + data[6:] if variant == "sixth magic byte" else data + b"junk" * 10
    path = engine.path()
    with open(path, "wb") as f:
        f.write(data)
    _tavrin.init(path)
    state = engine.state()
    assert state.keys == ai.keys and sorted(state.records) == sorted(ai.records)


def test_paths_as_str_bytes_bytearray_and_truncated_at_zero(engine, tmp_path):
    ai = sample()
    engine.load(ai)
    name = tmp_path / "dätä.bin"
    _tavrin.save(str(name))
    ref = name.read_bytes()
    _tavrin.save(os.fsencode(tmp_path / "b.bin"))
    _tavrin.save(bytearray(os.fsencode(tmp_path / "c.bin")))
    _tavrin.save(str(tmp_path / "d.bin") + "\0ignored")
    for other in ("b.bin", "c.bin", "d.bin"):
        assert (tmp_path / other).read_bytes() == ref
    assert not any("ignored" in p.name for p in tmp_path.iterdir())
    engine.reset()
    _tavrin.init(str(name).encode("utf-8"))
    assert engine.state().keys == ai.keys


def test_save_that_cannot_open_writes_nothing(engine, tmp_path):
    assert _tavrin.save(str(tmp_path / "no" / "such" / "dir.bin")) is None  # type: ignore[func-returns-value]
    assert _tavrin.save("") is None  # type: ignore[func-returns-value]
    assert _tavrin.save(str(tmp_path)) is None  # type: ignore[func-returns-value]
    assert not (tmp_path / "no").exists()


def test_save_before_any_init_writes_zero_keys(tmp_path):
    path = tmp_path / "zero.bin"
    run_python("import _tavrin, sys\n_tavrin.save(sys.argv[1])\n", path)
    assert path.read_bytes() == b"TAVRN\0" + bytes([0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0]) + bytes(1044)


def test_failed_save_keeps_the_earlier_file(engine, tmp_path):
    """A save that hits the file size limit leaves the old file and no temporary."""
    folder = tmp_path / "saves"
    folder.mkdir()
    path = folder / "ai.bin"
    engine.load(sample())
    _tavrin.save(str(path))
    old = path.read_bytes()
    code = (
        "import _tavrin, os, resource, signal, sys\n"
        "from conftest import start_board\n"
        "_tavrin.init(sys.argv[1])\n"
        "_tavrin.minimax_moves(start_board(), 1, 5, float('-inf'), float('inf'))\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "limit = os.path.getsize(sys.argv[1]) + 100\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))\n"
        "print(_tavrin.save(sys.argv[1]))\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))\n"
        "_tavrin.save(sys.argv[2])\n"
        "print(os.path.getsize(sys.argv[2]) > limit)\n"
    )
    out = run_python(code, path, tmp_path / "unlimited.bin", cwd=TESTS_DIR).stdout
    assert out == "None\nTrue\n"
    assert path.read_bytes() == old
    assert os.listdir(folder) == ["ai.bin"]


def test_save_through_a_symlink_keeps_the_link_and_mode(engine, tmp_path):
    real = tmp_path / "real.bin"
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "link.bin"
    link.symlink_to("real.bin")
    engine.load(sample())
    _tavrin.save(str(link))
    assert link.is_symlink() and os.readlink(link) == "real.bin"
    assert len(real.read_bytes()) > 1062
    assert real.stat().st_mode & 0o777 == 0o640


def test_save_to_a_device_writes_in_place(engine):
    _tavrin.save("/dev/null")
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")


def test_fifo_without_a_peer_does_not_hang(engine, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    engine.load(sample())
    before = engine.state()
    _tavrin.save(str(fifo))  # no reader: skipped at once
    assert fifo.is_fifo()
    _tavrin.init(str(fifo))  # no writer: reads as empty, so a fresh start
    after = engine.state()
    assert after.records == [] and after.keys != before.keys


def test_fifo_with_a_reader_receives_the_file(engine, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    engine.load(sample())
    expected = engine.snapshot()
    assert len(expected) < 65536, "the whole file fits the pipe's buffer, so no reader thread is needed"
    opened = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    fd: int | None = opened  # None once the file object owns it
    try:
        _tavrin.save(str(fifo))
        os.set_blocking(opened, True)
        with os.fdopen(opened, "rb") as f:
            fd = None
            assert f.read() == expected
    finally:
        if fd is not None:
            os.close(fd)
