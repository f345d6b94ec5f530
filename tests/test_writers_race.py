"""Every writer of one AI data file against a game saving it over and over: each takes the
file's lock and merges what the file holds then, so none loses what another wrote and no
entry ends less deep than any writer had it. Processes, started at several offsets into the
game's saves; the result is checked entry by entry against what each writer had."""

import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

import ai_file_bytes
from conftest import bits, seeded_keys

E, L, U = ord("E"), ord("L"), ord("U")
SEED = 21

# The game: loads the file, then for each batch puts its entries into the table as a search
# would store them (replacing what the table holds, shallower or not) and saves.
GAME = textwrap.dedent("""
    import sys, _tavrin
    from tavrin import _core
    target, batches = sys.argv[1].encode(), sys.argv[2:]
    assert _core.load_ai_data(target, True).loaded
    for batch in batches:
        _tavrin.init(batch)
        r = _core.save_ai_data(target, 0)
        assert r.ok, r
""")

# learn's final merge, as run_learn calls it: the target, then the parts.
LEARN_MERGE = textwrap.dedent("""
    import sys
    from pathlib import Path
    from tavrin.learning import merge_parts
    target, scratch = Path(sys.argv[1]), Path(sys.argv[2])
    merge_parts(target, target, [Path(p) for p in sys.argv[3:]], scratch)
""")


def entry(rng, key, depth=None):
    return (
        key,
        bits(rng.random()),
        rng.choice((E, L, U)),
        rng.randint(1, 12) if depth is None else depth,
        ((rng.randrange(8), rng.randrange(8)),),
    )


def write(path, records):
    """Each key once, its last record."""
    ai = seeded_keys(SEED)
    ai.records = list({r[0]: r for r in records}.values())
    path.write_bytes(ai.to_bytes())
    return path


BASE = 60_000  # keys 1.. of the file at the start
SHARED = range(1, 20_001)  # keys every writer touches


def game_batches(tmp_path, rng, n=25, size=1_500):
    """Batches of the game's own keys, of keys of the base file deeper and shallower than the
    file has them (a search storing its own result over a deep bound), and of shared keys."""
    paths = []
    for i in range(n):
        own = [entry(rng, 1_000_000 + i * size + j) for j in range(size // 3)]
        again = [entry(rng, rng.choice(SHARED)) for _ in range(size // 3)]
        paths.append(write(tmp_path / f"batch{i}.bin", own + again))
    return paths


def deepest(*tables):
    out = {}
    for t in tables:
        for key, (_, _, depth, _) in t.items():
            out[key] = max(out.get(key, depth), depth)
    return out


def shortfalls(final, had, below=None):
    """Keys missing from `final`, or less deep there than a writer had them. With `below`,
    only keys some writer had at least that deep: the others may have been pruned, and then
    saved again by the game as its table holds them."""
    kept = {k: d for k, d in had.items() if below is None or d >= below}
    missing = [k for k in kept if k not in final]
    shallower = [k for k, d in kept.items() if k in final and final[k][2] < d]
    return missing, shallower


def run_race(tmp_path, other, offset, rng):
    target = write(tmp_path / "ai.bin", [entry(rng, k) for k in range(1, BASE + 1)])
    base = ai_file_bytes.parse_file(target)[1]
    batches = game_batches(tmp_path, rng)
    game = subprocess.Popen(
        [sys.executable, "-c", GAME, str(target), *map(str, batches)], stderr=subprocess.PIPE, text=True
    )
    time.sleep(offset)
    tool = subprocess.run(
        other,
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
        env=dict(os.environ, HOME=str(tmp_path / "home")),
    )
    _, err = game.communicate(timeout=300)
    assert game.returncode == 0, err
    assert tool.returncode == 0, tool.stdout + tool.stderr
    keys, final = ai_file_bytes.parse_file(target)  # strict: whole, each key once, nothing after
    ai = seeded_keys(SEED)
    assert keys == (*ai.zob_b, *ai.zob_w, ai.player_b, ai.player_w)
    learnt = [ai_file_bytes.parse_file(b)[1] for b in batches]
    return base, learnt, final


def tavrin(*args):
    return [sys.executable, "-m", "tavrin", *map(str, args)]


OFFSETS = [0.0, 0.3, 0.8]


@pytest.mark.parametrize("offset", OFFSETS)
def test_data_merge_into_the_file_a_game_saves(tmp_path, offset):
    rng = random.Random(f"merge{offset}")
    extra = write(
        tmp_path / "extra.bin", [entry(rng, k) for k in SHARED] + [entry(rng, 2_000_000 + k) for k in range(20_000)]
    )
    base, learnt, final = run_race(
        tmp_path, tavrin("data", "merge", tmp_path / "ai.bin", tmp_path / "ai.bin", extra), offset, rng
    )
    had = deepest(base, *learnt, ai_file_bytes.parse_file(extra)[1])
    assert shortfalls(final, had) == ([], [])


@pytest.mark.parametrize("offset", OFFSETS)
def test_learns_final_merge_into_the_file_a_game_saves(tmp_path, offset):
    rng = random.Random(f"learn{offset}")
    # More parts than one merge opens: the target is first merged with the first group, before
    # the final merge takes the target's lock.
    parts = [
        write(
            tmp_path / f"part{i:03d}.bin",
            [entry(rng, rng.choice(SHARED)) for _ in range(300)]
            + [entry(rng, 3_000_000 + i * 300 + j) for j in range(300)],
        )
        for i in range(70)
    ]
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    base, learnt, final = run_race(
        tmp_path, [sys.executable, "-c", LEARN_MERGE, tmp_path / "ai.bin", scratch, *parts], offset, rng
    )
    had = deepest(base, *learnt, *(ai_file_bytes.parse_file(p)[1] for p in parts))
    assert shortfalls(final, had) == ([], [])


@pytest.mark.parametrize("offset", OFFSETS)
def test_prune_of_the_file_a_game_saves_drops_only_what_it_was_asked_to(tmp_path, offset):
    rng = random.Random(f"prune{offset}")
    base, learnt, final = run_race(
        tmp_path, tavrin("data", "prune", tmp_path / "ai.bin", "--min-depth", 7), offset, rng
    )
    had = deepest(base, *learnt)
    assert shortfalls(final, had, below=7) == ([], [])
