"""The game program's AI data file: saves that never damage it, shared by runs at once without
loss, damaged files kept, values from a file checked, and the size limit. Real file systems
where the fault needs one: a small tmpfs, mounted when the test may (root), skipped otherwise."""

import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from test_nboard import searches, session

import _tavrin
from tavrin.rules import start_board

import ai_file_bytes
from conftest import AIData, bits, position_key, seeded_keys

SELFPLAY = ("selfplay", "--depth", "2", "--solve", "0")


def keyed(records=(), seed=7) -> AIData:
    ai = seeded_keys(seed)
    ai.records = list(records)
    return ai


def filler(n: int, first: int = 1):
    """n harmless records of keys first.. (no position of a game has them)."""
    return [(k, bits(0.5), ord("E"), 1, ((2, 3),)) for k in range(first, first + n)]


@pytest.fixture
def tmpfs(tmp_path):
    """mount(size, inodes) -> a fresh tmpfs directory; unmounted at the end."""
    mounted = []

    def mount(size: str, inodes: int) -> Path:
        where = tmp_path / f"fs{len(mounted)}"
        where.mkdir()
        run = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={size},nr_inodes={inodes}", "tmpfs", str(where)],
            capture_output=True,
            text=True,
        )
        if run.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {run.stderr.strip() or run.returncode}")
        mounted.append(where)
        return where

    yield mount
    for where in mounted:
        subprocess.run(["umount", "-l", str(where)], check=False)


def stderr_lines(run) -> list[str]:
    return [line for line in run.stderr.splitlines() if line.strip()]


@pytest.mark.parametrize(
    "size, inodes, why",
    [
        ("8m", 3, "No space left on device"),  # the lock file takes the last inode: no temporary
        ("160k", 1000, "No space left on device"),  # the temporary does not fit beside the file
    ],
)
def test_a_save_that_cannot_be_made_keeps_the_file_and_says_so(run_tavrin, tmpfs, size, inodes, why):
    where = tmpfs(size, inodes)
    target = where / "ai.bin"
    target.write_bytes(keyed(filler(3000)).to_bytes())
    before = target.read_bytes()
    run = run_tavrin(*SELFPLAY, "--ai-data", str(target))
    assert run.returncode == 1, run.stdout + run.stderr
    (line,) = [line for line in stderr_lines(run) if "not saved" in line]
    assert str(target) in line and why in line
    assert target.read_bytes() == before
    assert not [n for n in os.listdir(where) if ".tmp." in n]


SHARED_RUN = textwrap.dedent("""
    import sys, _tavrin
    import tavrin
    from tavrin.commands.selfplay import play_game
    target, mine, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    engine = tavrin.Engine(target, seed=seed)
    engine.open()
    for _ in range(3):
        play_game(engine, tavrin.Limit(depth=3, solve=0))
        assert engine.save()
    _tavrin.save(mine)  # what this process's table holds at the end
""")


def test_two_runs_at_once_lose_no_entries(tmp_path):
    target = tmp_path / "ai.bin"
    target.write_bytes(keyed(filler(2000)).to_bytes())
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", SHARED_RUN, str(target), str(tmp_path / f"mine{i}.bin"), str(i)],
            stderr=subprocess.PIPE,
            text=True,
        )
        for i in (1, 2)
    ]
    for run in runs:
        _, err = run.communicate(timeout=300)
        assert run.returncode == 0, err
    _, shared = ai_file_bytes.parse_file(target)
    learnt = [ai_file_bytes.parse_file(tmp_path / f"mine{i}.bin")[1] for i in (1, 2)]
    union = set(learnt[0]) | set(learnt[1])
    assert len(set(learnt[0]) ^ set(learnt[1])) > 100, "the two runs should learn different positions"
    assert set(shared) == union
    # Each key holds the deeper of the runs' entries.
    for key, (_, _, depth, _) in shared.items():
        assert depth == max(t[key][2] for t in learnt if key in t)


DETACHED_RUN = textwrap.dedent("""
    import sys
    from pathlib import Path
    import _tavrin
    from tavrin import _core
    from tavrin.ai_data import AiData
    from tavrin.rules import start_board
    ai = AiData(Path(sys.argv[1]), detach=True)
    ai.open()
    _core.search(start_board(), 1, 5, -1e9, 1e9)
    _tavrin.save(sys.argv[2])  # what the table holds when the run ends
    assert ai.save()
""")

LOAD_RUN = textwrap.dedent("""
    import sys
    from tavrin import _core
    print(_core.load_ai_data(sys.argv[1].encode(), False).entries)
""")


def test_a_save_finished_by_a_process_of_its_own_is_what_the_next_load_reads(tmp_path):
    target = tmp_path / "ai.bin"
    target.write_bytes(keyed(filler(1_000_000)).to_bytes())  # big enough that the write takes a while
    with open(tmp_path / "err", "w") as err:
        run = subprocess.run(
            [sys.executable, "-c", DETACHED_RUN, str(target), str(tmp_path / "mine.bin")],
            stdout=subprocess.DEVNULL,
            stderr=err,
            timeout=120,
        )
    assert run.returncode == 0, (tmp_path / "err").read_text()
    # At once, while the child may still be writing: the load waits for its lock.
    load = subprocess.run([sys.executable, "-c", LOAD_RUN, str(target)], capture_output=True, text=True, timeout=120)
    _, mine = ai_file_bytes.parse_file(tmp_path / "mine.bin")
    assert int(load.stdout) == len(mine) > 1_000_000
    _, shared = ai_file_bytes.parse_file(target)
    assert shared == mine
    assert (tmp_path / "err").read_text() == ""


def test_play_at_a_terminal_ends_before_its_save_and_the_next_load_reads_it(tmp_path):
    import pty

    target = tmp_path / "ai.bin"
    target.write_bytes(keyed(filler(1_000_000)).to_bytes())
    child, terminal = pty.fork()
    if child == 0:
        os.execv(
            sys.executable,
            [
                sys.executable,
                "-m",
                "tavrin",
                "play",
                "--ai-data",
                str(target),
                "--depth",
                "4",
                "--color",
                "black",
                "--record",
                str(tmp_path / "games.ggf"),
            ],
        )
    seen = b""
    try:
        for answer in (b"d3\n", b"quit\n"):
            while seen.count(b"Your move") < (1 if answer == b"d3\n" else 2):
                chunk = os.read(terminal, 65536)
                assert chunk, seen
                seen += chunk
            os.write(terminal, answer)
        _, status = os.waitpid(child, 0)
    finally:
        os.close(terminal)
    assert os.waitstatus_to_exitcode(status) == 0, seen
    load = subprocess.run([sys.executable, "-c", LOAD_RUN, str(target)], capture_output=True, text=True, timeout=120)
    assert int(load.stdout) > 1_000_000  # the file and what the game learnt


def test_a_damaged_file_is_kept_under_a_new_name(run_tavrin, tmp_path):
    target = tmp_path / "ai.bin"
    whole = keyed(filler(50)).to_bytes()
    target.write_bytes(whole[:-1])
    run = run_tavrin(*SELFPLAY, "--ai-data", str(target))
    assert run.returncode == 0, run.stderr
    (kept,) = [p for p in tmp_path.iterdir() if p.name.startswith("ai.bin.damaged-")]
    assert kept.read_bytes() == whole[:-1]
    assert len(kept.name) == len("ai.bin.damaged-YYYYMMDD-HHMMSS")
    (line,) = [line for line in stderr_lines(run) if "does not load" in line]
    assert "cut short" in line and kept.name in line
    ai_file_bytes.parse_file(target)  # the new file is whole

    # A run that only reads says so and renames nothing.
    target.write_bytes(whole[:-1])
    run = run_tavrin("analyze", "--moves", "f5", "--depth", "2", "--ai-data", str(target))
    assert run.returncode == 0, run.stderr
    assert "does not load" in run.stderr
    assert len([p for p in tmp_path.iterdir() if p.name.startswith("ai.bin.damaged-")]) == 1


def poisoned(value: float, moves) -> AIData:
    """A file whose entries for the opening and the positions after each first move answer
    `value` and `moves` at any depth."""
    from tavrin.rules import copy_board, legal_moves, opponent, play

    ai = keyed()
    board = start_board()
    keys = [position_key(ai, board, 1)]
    for m in legal_moves(board, 1):
        child = copy_board(board)
        play(child, 1, m)
        keys.append(position_key(ai, child, opponent(1)))
    ai.records = [(k, bits(value), ord("E"), 60, tuple(moves)) for k in keys]
    return ai


@pytest.mark.parametrize(
    "value, moves",
    [
        (math.nan, [(2, 3)]),
        (math.inf, [(2, 3)]),
        (-math.inf, []),
        (1.0, [(1000, -5)]),
        (1.0, [(0, 0)]),
    ],
)
def test_bad_values_and_moves_from_a_file_never_crash(run_tavrin, tmp_path, value, moves):
    target = tmp_path / "ai.bin"
    target.write_bytes(poisoned(value, moves).to_bytes())
    run = run_tavrin(*SELFPLAY, "--ai-data", str(target))
    assert run.returncode == 0, run.stderr
    assert "Final score" in run.stdout


def test_an_infinite_value_from_a_file_is_never_a_hint(start_tavrin, tmp_path):
    (tmp_path / "ai.bin").write_bytes(poisoned(math.inf, [(2, 3)]).to_bytes())
    replies, _ = session(start_tavrin, tmp_path, ["nboard 2", "set depth 3", "hint 4"])
    hints = searches(replies[2])
    assert len(hints) == 4 and all(math.isfinite(v) for _, v, _ in hints), replies[2]


def test_the_file_limit_holds(run_tavrin, tmp_path):
    target = tmp_path / "ai.bin"
    target.write_bytes(keyed(filler(3000)).to_bytes())
    run = run_tavrin("selfplay", "--depth", "3", "--solve", "0", "--ai-data", str(target), "--ai-data-limit", "40K")
    assert run.returncode == 0, run.stderr
    assert target.stat().st_size <= 40 * 1024
    (line,) = [line for line in stderr_lines(run) if "limit" in line]
    assert "40K" in line and "left out" in line
    _, records = ai_file_bytes.parse_file(target)
    # The depth-1 filler goes before anything the searches stored deeper.
    assert min(depth for _, _, depth, _ in records.values()) >= 1
    assert sum(depth > 1 for _, _, depth, _ in records.values()) > 0


def test_dead_writers_temporaries_are_removed_and_live_ones_kept(run_tavrin, tmp_path):
    target = tmp_path / "ai.bin"
    dead = subprocess.run(
        [sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True
    ).stdout.strip()
    left = tmp_path / f".ai.bin.tmp.{dead}.Ab12Cd"
    live = tmp_path / f".ai.bin.tmp.{os.getpid()}.Ab12Cd"
    left.write_bytes(b"x" * 1000)
    live.write_bytes(b"x")
    assert run_tavrin(*SELFPLAY, "--ai-data", str(target)).returncode == 0
    assert not left.exists() and live.exists()


# The data tools.


def test_info_counts_and_prune_drops_invalid_entries(run_tavrin, tmp_path):
    target = tmp_path / "ai.bin"
    target.write_bytes(
        keyed(
            filler(5)
            + [
                (100, bits(math.nan), ord("E"), 3, ()),
                (101, bits(math.inf), ord("L"), 3, ((1, 1),)),
                (102, bits(1.0), ord("E"), 3, ((8, 0),)),
                (103, bits(-math.inf), ord("U"), 3, ((1000, -5),)),
            ]
        ).to_bytes()
    )
    info = run_tavrin("data", "info", str(target))
    assert (
        "invalid:      4 entries the game ignores (3 with a value that is NaN or infinite, 2 with a move "
        "off the board)" in info.stdout
    )
    pruned = run_tavrin("data", "prune", str(target), "--drop-invalid")
    assert pruned.returncode == 0, pruned.stderr
    assert sorted(ai_file_bytes.parse_file(target)[1]) == [1, 2, 3, 4, 5]
    assert "invalid" not in run_tavrin("data", "info", str(target)).stdout


def test_merge_keeps_the_deeper_entry_and_refuses_other_keys(run_tavrin, tmp_path):
    a, b, other, out = (tmp_path / n for n in ("a.bin", "b.bin", "other.bin", "out.bin"))
    a.write_bytes(
        keyed(
            [(1, bits(1.0), ord("E"), 5, ()), (2, bits(1.0), ord("L"), 4, ()), (3, bits(1.0), ord("E"), 4, ())]
        ).to_bytes()
    )
    made = run_tavrin("data", "new", str(b), "--keys-from", str(a))
    assert made.returncode == 0, made.stderr
    assert ai_file_bytes.parse_file(b)[0] == ai_file_bytes.parse_file(a)[0]
    assert run_tavrin("data", "new", str(b), "--keys-from", str(a)).returncode == 2  # never over a file
    b.write_bytes(
        keyed(
            [
                (1, bits(2.0), ord("E"), 4, ()),
                (2, bits(2.0), ord("E"), 4, ()),
                (3, bits(2.0), ord("E"), 4, ()),
                (4, bits(2.0), ord("U"), 1, ()),
            ]
        ).to_bytes()
    )
    assert run_tavrin("data", "merge", str(out), str(a), str(b)).returncode == 0
    values = {k: v for k, (v, _, _, _) in ai_file_bytes.parse_file(out)[1].items()}
    assert values == {1: bits(1.0), 2: bits(2.0), 3: bits(2.0), 4: bits(2.0)}

    other.write_bytes(keyed(filler(2), seed=99).to_bytes())
    out.unlink()
    refused = run_tavrin("data", "merge", str(out), str(a), str(other))
    assert refused.returncode == 2 and not out.exists()
    assert len(stderr_lines(refused)) == 1 and "other keys" in refused.stderr
    assert run_tavrin("data", "merge", str(out), str(a), str(other), "--force").returncode == 0
    assert out.exists()


# Hostile files: neither data nor memory lost on them.

# The address space a run may map: the game program maps some 40 MB, and room for what a
# 20 GiB file's size or count claims is far beyond it.
ADDRESS_SPACE = 2**30


def limited():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def sparse_file(path, count, size=20 * 2**30):
    path.write_bytes(keyed().header_bytes(count))
    os.truncate(path, size)
    return path


def keeps_holes(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.lseek(fd, 0, os.SEEK_HOLE) < os.fstat(fd).st_size
    finally:
        os.close(fd)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer maps more than the cap")
@pytest.mark.parametrize(
    "count, fault",
    [
        (2**32 - 1, "entry count 4294967295 needs at least 107374182375 bytes after the header"),
        (100_000, "were never written (a hole in a sparse file)"),
    ],
    ids=["count beyond the size", "a hole"],
)
def test_a_sparse_file_is_kept_aside_at_once_in_bounded_memory(tmp_path, count, fault):
    target = sparse_file(tmp_path / "ai.bin", count)
    if not keeps_holes(target):
        pytest.skip("this file system keeps no holes")
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"))
    run = subprocess.run(
        [sys.executable, "-m", "tavrin", *SELFPLAY, "--ai-data", str(target)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=env,
        timeout=120,
        preexec_fn=limited,
    )
    assert run.returncode == 0, run.stderr
    (kept,) = [p for p in tmp_path.iterdir() if p.name.startswith("ai.bin.damaged-")]
    (line,) = stderr_lines(run)
    assert "does not load" in line and fault in line and kept.name in line, line
    with open(kept, "rb") as f:
        assert f.read(1062) == keyed().header_bytes(count) and os.fstat(f.fileno()).st_size == 20 * 2**30
    ai_file_bytes.parse_file(target)  # the new file is whole


INIT_UNDER_A_CAP = textwrap.dedent("""
    import _tavrin, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[3]),) * 2)
    _tavrin.init(sys.argv[1])
    _tavrin.save(sys.argv[2])
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer maps more than the cap")
def test_init_on_a_sparse_file_keeps_its_contract_in_bounded_memory(tmp_path):
    # A count the size cannot back: the load fails, so fresh keys and an empty table.
    huge = sparse_file(tmp_path / "huge.bin", 2**32 - 1)
    subprocess.run(
        [sys.executable, "-c", INIT_UNDER_A_CAP, str(huge), str(tmp_path / "after.bin"), str(ADDRESS_SPACE)],
        check=True,
        timeout=120,
    )
    keys, records = ai_file_bytes.parse_file(tmp_path / "after.bin")
    assert records == {} and keys != ai_file_bytes.parse(keyed().header_bytes(0))[0]
    # A count the size can back: init reads the records, zeros all (key 0, flag 0), as its
    # contract says; one entry, the file's keys.
    backed = sparse_file(tmp_path / "backed.bin", 100_000)
    subprocess.run(
        [sys.executable, "-c", INIT_UNDER_A_CAP, str(backed), str(tmp_path / "after.bin"), str(ADDRESS_SPACE)],
        check=True,
        timeout=120,
    )
    keys, records = ai_file_bytes.parse_file(tmp_path / "after.bin")
    assert records == {0: (0, 0, 0, ())} and keys == ai_file_bytes.parse(keyed().header_bytes(0))[0]


def test_records_after_the_count_are_kept_aside_never_cut(run_tavrin, tmp_path, engine):
    target = tmp_path / "ai.bin"
    content = keyed(filler(1000)).to_bytes(count=10)  # 10 counted, 1000 written
    target.write_bytes(content)
    run = run_tavrin(*SELFPLAY, "--ai-data", str(target))
    assert run.returncode == 0, run.stderr
    (kept,) = [p for p in tmp_path.iterdir() if p.name.startswith("ai.bin.damaged-")]
    assert kept.read_bytes() == content
    (line,) = stderr_lines(run)
    assert f"the entry count promises 10 records, and {990 * 33} more bytes follow the last of them" in line
    assert kept.name in line
    assert len(ai_file_bytes.parse_file(target)[1]) < 1000  # a new file, of what the game learnt

    # init keeps its contract: the counted records, the file's keys, the rest ignored.
    _tavrin.init(str(kept))
    state = engine.state()
    assert state.keys == keyed().keys and sorted(state.records) == sorted(filler(10))


def test_a_link_loop_is_never_replaced_and_a_learning_run_fails(run_tavrin, tmp_path):
    loop = tmp_path / "ai.bin"
    loop.symlink_to("other.bin")
    (tmp_path / "other.bin").symlink_to("ai.bin")
    run = run_tavrin(*SELFPLAY, "--ai-data", str(loop))
    assert run.returncode == 1, run.stderr
    (line,) = stderr_lines(run)
    assert "Too many levels of symbolic links" in line and "will not be saved" in line, line
    games = tmp_path / "games.ggf"
    games.write_text("(;GM[Othello]PB[a]PW[b]RE[?]BO[8 " + "-" * 27 + "O*------*O" + "-" * 27 + " *]B[f5]W[d6];)\n")
    learn = run_tavrin("learn", str(games), "--depth", "2", "--workers", "1", "--ai-data", str(loop))
    assert learn.returncode != 0 and "Too many levels of symbolic links" in learn.stderr, learn.stderr
    assert loop.is_symlink() and (tmp_path / "other.bin").is_symlink()
    # Nothing in their place, nothing beside them but a lock a run may have taken.
    assert sorted(
        p.name for p in tmp_path.iterdir() if not p.name.startswith(("home", "xdg")) and p.name != "ai.bin.lock"
    ) == ["ai.bin", "games.ggf", "other.bin"]
