"""`tavrin data info`, `prune` and `merge` on small crafted files."""

import os
import stat

import pytest

import _tavrin
from tavrin import _core
from tavrin.cli import main

import ai_file_bytes
from conftest import AIData, bits, parse_ai_data, seeded_keys

E, L, U = ord("E"), ord("L"), ord("U")


def record(key, depth, flag, moves=((2, 3),)):
    return (key, bits(key / 4), flag, depth, tuple(moves))


# Key 2 comes twice: its first record, deep and exact, is replaced by the
# later shallow bound, so no tool may keep or count it.
STALE = record(2, 9, E)
RECORDS = [
    STALE,
    record(1, 5, E),
    record(3, 3, E, ()),
    record(4, 3, U),
    record(5, 1, E),
    record(2, 3, L, ((0, 0), (7, 7))),
    record(6, 3, E),
    record(7, 7, U),
]


def sample(records=RECORDS, seed=3) -> AIData:
    ai = seeded_keys(seed)
    ai.records = list(records)
    return ai


def write(path, ai: AIData, extra=b""):
    path.write_bytes(ai.to_bytes() + extra)
    return path


def tavrin_data(capsys, *args):
    code = main(["data", *map(str, args)])
    out, err = capsys.readouterr()
    return code, out, err


def files_in(directory):
    """The files and their bytes, but the locks that every writer leaves beside the file it
    writes (they hold nothing)."""
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir()) if not p.name.endswith(".lock")}


FILE_INFO = (
    "file_bytes",
    "keys_drawn",
    "records",
    "entries",
    "by_depth",
    "by_flag",
    "by_move_count",
    "invalid_values",
    "moves_off_board",
    "invalid",
)


def test_info_counts_the_entries_a_load_keeps(tmp_path, capsys):
    path = write(tmp_path / "ai.bin", sample())
    s = _core.info(os.fsencode(path))
    assert {name: getattr(s, name) for name in FILE_INFO} == {
        "file_bytes": path.stat().st_size,
        "keys_drawn": True,
        "records": 8,
        "entries": 7,
        "by_depth": {7: 1, 5: 1, 3: 4, 1: 1},
        "by_flag": {E: 4, L: 1, U: 2},
        "by_move_count": {0: 1, 1: 5, 2: 1},
        "invalid_values": 0,
        "moves_off_board": 0,
        "invalid": 0,
    }
    code, out, err = tavrin_data(capsys, "info", path)
    assert (code, err) == (0, "")
    lines = out.splitlines()
    assert lines[1:4] == [
        "entries:      7",
        f"size on disk: {path.stat().st_size:,} bytes, {path.stat().st_size / 7:.1f} bytes an entry",
        "keys:         drawn",
    ]
    assert "records:      8, of which 1 are replaced by a later record of the same key" in lines
    depth = lines.index("depth:")
    assert [line.split() for line in lines[depth + 1 : depth + 5]] == [
        ["1", "1", "14.3", "%"],
        ["3", "4", "57.1", "%"],
        ["5", "1", "14.3", "%"],
        ["7", "1", "14.3", "%"],
    ]
    # What they are worth, by band of depths: the five of depths 1 and 3, the two of 5 and 7.
    worth = lines.index("worth, as the search a later run would spend to find the entries again:")
    assert [line.split("entries")[0].split()[-1] for line in lines[worth + 1 : worth + 4]] == ["5", "2", "7"]
    assert lines[worth + 1].startswith("  depth 4 or less") and lines[worth + 3].startswith("  in all")


def test_info_of_a_file_the_engine_saved_and_of_undrawn_keys(engine, tmp_path, capsys):
    _tavrin.minimax_moves(
        [[0] * 3 + [2, 1] + [0] * 3 if r == 3 else [0] * 3 + [1, 2] + [0] * 3 if r == 4 else [0] * 8 for r in range(8)],
        1,
        3,
        float("-inf"),
        float("inf"),
    )
    saved = engine.state()
    path = tmp_path / "saved.bin"
    _tavrin.save(str(path))
    s = _core.info(os.fsencode(path))
    assert s.entries == s.records == len(saved.records) > 0 and s.keys_drawn
    assert sum(s.by_depth.values()) == len(saved.records)

    zero = write(tmp_path / "zero.bin", AIData())
    code, out, _ = tavrin_data(capsys, "info", zero)
    assert code == 0 and "keys:         not drawn (all 130 zero: every position shares key 0)" in out
    assert "depth:" not in out


def kept(*keys):
    """The records prune keeps, in file order: the last of each key."""
    last = {r[0]: r for r in RECORDS}
    return [r for r in RECORDS if r is last[r[0]] and r[0] in keys]


@pytest.mark.parametrize(
    "options, expected, split",
    [
        (["--min-depth", "3"], kept(1, 2, 3, 4, 6, 7), None),
        (["--max-entries", "3"], kept(7, 1, 3), 3),
        # Depth 3 is split: exact values first (3, 6), then bounds in file order (4 before 2).
        (["--max-entries", "4"], kept(7, 1, 3, 6), 3),
        (["--max-entries", "5"], kept(7, 1, 3, 6, 4), 3),
        (["--min-depth", "4", "--max-entries", "1"], kept(7), None),
        (["--max-entries", "0"], [], None),
        # Nothing shallow enough to drop, but the replaced record still goes.
        (["--max-entries", "100"], kept(1, 2, 3, 4, 5, 6, 7), None),
    ],
)
def test_prune_keeps_the_deepest_and_the_keys(tmp_path, capsys, options, expected, split):
    path = write(tmp_path / "ai.bin", sample())
    path.chmod(0o640)
    code, out, err = tavrin_data(capsys, "prune", path, *options)
    assert (code, err) == (0, "")
    result = parse_ai_data(path.read_bytes())  # strict: whole, each key once, nothing after
    assert result.keys == sample().keys
    assert result.records == expected
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert list(files_in(tmp_path)) == ["ai.bin"]
    assert f"-> {len(expected)} entries" in out
    assert ("partly kept" in out) == (split is not None)
    assert split is None or f"entries of depth {split} partly kept" in out


def test_prune_through_a_link_and_with_nothing_to_drop(tmp_path, capsys):
    ai = sample([r for r in RECORDS if r is not STALE])
    target = write(tmp_path / "real.bin", ai)
    link = tmp_path / "link.bin"
    link.symlink_to("real.bin")
    before = target.read_bytes()
    code, out, _ = tavrin_data(capsys, "prune", link, "--min-depth", "1")
    assert code == 0 and "nothing to prune, all 7 entries kept" in out
    assert target.read_bytes() == before

    code, _, _ = tavrin_data(capsys, "prune", "--ai-data", link, "--min-depth", "4")
    assert code == 0 and link.is_symlink()
    assert [r[0] for r in parse_ai_data(target.read_bytes()).records] == [1, 7]


def merged_by_the_rule(*tables):
    """Each input as a load leaves it, then per key the deeper entry, at equal depth the exact
    one, at equal worth the later input's."""
    out = {}
    for table in tables:
        for key, entry in table.items():
            rank = lambda e: (e[2], e[1] == E)  # noqa: E731
            if key not in out or rank(entry) >= rank(out[key]):
                out[key] = entry
    return out


def test_merge_keeps_the_deeper_entry_across_inputs_and_the_last_within_one(tmp_path, capsys):
    first = write(tmp_path / "a.bin", sample())
    second = write(
        tmp_path / "b.bin",
        sample([record(5, 8, L), record(9, 2, U), record(1, 5, U, ()), record(6, 3, E, ((1, 1),)), record(2, 3, L)]),
    )
    third = write(tmp_path / "c.bin", sample([record(9, 4, E), record(7, 6, E)]))
    expected = merged_by_the_rule(
        sample().table(), parse_ai_data(second.read_bytes()).table(), parse_ai_data(third.read_bytes()).table()
    )

    code, out, err = tavrin_data(capsys, "merge", first, first, second, third)  # OUT is an input
    assert (code, err) == (0, "")
    merged = parse_ai_data(first.read_bytes())
    assert merged.keys == sample().keys
    assert merged.table() == expected and len(merged.records) == 8
    assert merged.table()[2][2] == 3  # the first input's stale deep record of key 2 stays dropped
    assert "8 entries from 15 records in 3 files" in out


def damaged():
    good = sample().to_bytes()
    one = seeded_keys(9).header_bytes(1)
    return {
        "wrong magic": (b"TAVRX" + good[5:], "not an AI data file"),
        "version 0,1,1": (good[:14] + b"\1" + good[15:], "version 0.1.1 is not the one version read"),
        "cut in the header": (good[:700], "cut short in the header"),
        "count above the records": (sample().to_bytes(count=200), "entry count 200 needs at least 5000 bytes"),
        "cut in a record": (good[:-4], "record 8 of 8 (byte"),
        "move count 65": (
            one + ai_file_bytes.record(5, 0, E, 1, [(0, 0)] * 65, move_count=65),
            "record 1 of 1 (byte 1062): move count 65 is outside 0 to 64",
        ),
        "move count -1": (one + ai_file_bytes.record(5, 0, E, 1, (), move_count=2**32 - 1), "move count -1"),
        "empty": (b"", "cut short in the header: 0 bytes"),
        # Records the count does not cover: a tool that kept the count would drop them.
        "bytes after the last record": (
            good + b"junk",
            "the entry count promises 8 records, and 4 more bytes follow the last of them",
        ),
    }


@pytest.mark.parametrize("action", ["info", "prune", "merge"])
@pytest.mark.parametrize("content, fault", damaged().values(), ids=damaged().keys())
def test_a_bad_file_is_refused_in_one_line_and_no_file_changes(tmp_path, capsys, action, content, fault):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(content)
    good = write(tmp_path / "good.bin", sample())
    before = files_in(tmp_path)
    args = {"info": ["info", bad], "prune": ["prune", bad, "--max-entries", "1"], "merge": ["merge", good, good, bad]}[
        action
    ]
    code, out, err = tavrin_data(capsys, *args)
    assert code == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith(f"tavrin data {action}: {bad}: ") and fault in err, err
    assert files_in(tmp_path) == before


@pytest.mark.parametrize(
    "args, message",
    [
        (["info", "{d}/missing.bin"], "{d}/missing.bin: cannot open: No such file or directory"),
        (["info", "{d}"], "{d}: not a regular file"),
        (
            ["merge", "{d}/no-dir/out.bin", "{d}/good.bin"],
            "{d}/no-dir/out.bin: cannot write: No such file or directory",
        ),
        (["prune", "{d}/good.bin"], "give --min-depth, --max-entries, --drop-invalid or several"),
        (["info", "{d}/good.bin", "--ai-data", "{d}/other.bin"], "give the file as PATH or as --ai-data, not both"),
    ],
)
def test_other_refusals(tmp_path, capsys, args, message):
    write(tmp_path / "good.bin", sample())
    before = files_in(tmp_path)
    code, out, err = tavrin_data(capsys, *(a.format(d=tmp_path) for a in args))
    assert (code, out) == (2, "")
    assert err.count("\n") == 1 and message.format(d=tmp_path) in err, err
    assert files_in(tmp_path) == before


def test_default_path_is_the_games(tmp_path, capsys, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    (tmp_path / "tavrin").mkdir()
    write(tmp_path / "tavrin" / "ai_data.bin", sample())
    code, out, _ = tavrin_data(capsys, "info")
    assert code == 0 and f"file:         {tmp_path}/tavrin/ai_data.bin" in out and "entries:      7" in out


ODDITIES = {
    "sixth magic byte": sample().to_bytes()[:5] + b"\7" + sample().to_bytes()[6:],
    "no records": sample([]).to_bytes(),
    "flag, depth and moves of any value": sample(
        [(0, bits(float("nan")), 0, -(2**31), ((-(2**31), 2**31 - 1),) * 64), (2**64 - 1, 0, 255, 2**31 - 1, ())]
    ).to_bytes(),
}


# Bytes after the last record: init ignores them, as its contract says; the tools, as the game
# program's loader, take a file for its records and nothing else.
INIT_ONLY = {"bytes after the last record"}


@pytest.mark.parametrize(
    "content", [*ODDITIES.values(), *(c for c, _ in damaged().values())], ids=[*ODDITIES, *damaged()]
)
def test_the_tools_accept_exactly_the_files_that_init_loads(engine, tmp_path, content, request):
    path = tmp_path / "f.bin"
    path.write_bytes(content)
    engine.reset(seed=11)
    _tavrin.init(str(path))
    loaded = engine.state()
    init_accepts = loaded.keys == sample().keys
    tools_accept = init_accepts and request.node.callspec.id not in INIT_ONLY
    try:
        s = _core.info(os.fsencode(path))
    except _core.FormatError:
        assert not tools_accept
    else:
        assert tools_accept and s.entries == len(loaded.records)
    assert init_accepts == (request.node.callspec.id not in damaged() or request.node.callspec.id in INIT_ONLY)


def test_format_error_is_a_value_error():
    assert issubclass(_core.FormatError, ValueError)


def test_merge_keeps_what_out_held_and_refuses_an_out_it_cannot_keep(tmp_path, capsys):
    a = write(tmp_path / "a.bin", sample([record(1, 3, E), record(2, 4, U)]))
    out = write(tmp_path / "out.bin", sample([record(1, 5, L), record(9, 2, E)]))
    code, text, err = tavrin_data(capsys, "merge", out, a)
    assert (code, err) == (0, "")
    assert f"in 1 files and what {out} held" in text
    merged = parse_ai_data(out.read_bytes())
    assert merged.keys == sample().keys
    assert {k: (flag, depth) for k, (_, flag, depth, _) in merged.table().items()} == {1: (L, 5), 2: (U, 4), 9: (E, 2)}

    # An OUT under other keys, or one that is no AI data file, would lose what it holds.
    for content, fault in [
        (sample(seed=99).to_bytes(), f"it holds other keys than {a}"),
        (b"notes\n", "not an AI data file"),
    ]:
        out.write_bytes(content)
        code, text, err = tavrin_data(capsys, "merge", out, a)
        assert (code, text) == (2, "") and err.count("\n") == 1 and fault in err, err
        assert out.read_bytes() == content


@pytest.mark.parametrize(
    "args",
    [
        ["prune", "{loop}", "--min-depth", "2"],
        ["merge", "{loop}", "{good}"],
        ["new", "{loop}", "--keys-from", "{good}"],
    ],
    ids=["prune", "merge", "new"],
)
def test_the_tools_never_replace_a_link_loop(tmp_path, capsys, args):
    good = write(tmp_path / "good.bin", sample())
    (tmp_path / "loop.bin").symlink_to("other.bin")
    (tmp_path / "other.bin").symlink_to("loop.bin")
    before = good.read_bytes()
    code, out, err = tavrin_data(capsys, *(a.format(loop=tmp_path / "loop.bin", good=good) for a in args))
    assert (code, out) == (2, "")
    assert err.count("\n") == 1 and "Too many levels of symbolic links" in err, err
    assert (tmp_path / "loop.bin").is_symlink() and (tmp_path / "other.bin").is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good.bin", "loop.bin", "other.bin"]
    assert good.read_bytes() == before


@pytest.mark.parametrize(
    "count, fault",
    [
        (2**32 - 1, "entry count 4294967295 needs at least 107374182375 bytes after the header"),
        (1000, "were never written (a hole in a sparse file)"),
    ],
)
def test_a_sparse_file_is_refused_at_once(tmp_path, capsys, count, fault):
    path = tmp_path / "sparse.bin"
    path.write_bytes(sample().header_bytes(count))
    os.truncate(path, 20 * 2**30)
    if count == 1000 and os.lseek(os.open(path, os.O_RDONLY), 0, os.SEEK_HOLE) >= 20 * 2**30:
        pytest.skip("this file system keeps no holes")
    for action in (["info", path], ["prune", path, "--min-depth", "1"], ["merge", path, path]):
        code, out, err = tavrin_data(capsys, *action)
        assert (code, out) == (2, "") and err.count("\n") == 1 and fault in err, err
    assert path.stat().st_size == 20 * 2**30
