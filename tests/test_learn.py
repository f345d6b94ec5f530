"""`tavrin learn`, `tavrin book` and the book marks of `analyze`, with the Analysis calls under them."""

import math
import os
import random
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tavrin import _core, learn_runners, learn_tasks
from tavrin import learning as learn
from tavrin.cli import main
from tavrin.game import Game
from tavrin.ggf import GameRecord, format_game
from tavrin.options import OptionError
from tavrin.rules import start_board
from tavrin.wthor import write_wtb

import ai_file_bytes
from conftest import AIData, position_key, seeded_keys
from learn_hooks import DyingTask

DEPTH = 3
OWN_KEY = 0x5EED  # an entry of the target's own, under a key no position of the games has


def random_game(seed: int) -> Game:
    rng = random.Random(seed)
    game = Game()
    while not game.over():
        if not game.auto_pass():
            game.play(rng.choice(game.legal_moves()))
    return game


def positions(game: Game, first: int = 1, last: int = 60):
    """(board, mover) of every position of the game before moves first..last whose mover can
    move, replayed here from the game's plies alone."""
    out = []
    replay = Game(game.start_board, game.start_player)
    for ply in [*game.plies, None]:
        number = sum(c != 0 for row in replay.board for c in row) - 3
        if first <= number <= last and replay.legal_moves():
            out.append(([row[:] for row in replay.board], replay.player))
        if ply is not None:
            replay.play(ply.move)
    return out


@pytest.fixture
def collection(tmp_path):
    """A GGF file of three games (one record in it unreadable) and a WTHOR file of three more."""
    ggf = [random_game(s) for s in (1, 2, 3)]
    wthor = [random_game(s) for s in (4, 5, 6)]
    ggf_path = tmp_path / "games.ggf"
    lines = [format_game(g) for g in ggf]
    lines.insert(1, "(;GM[Othello]B[a1];)")
    ggf_path.write_text("\n".join(lines) + "\n")
    wtb_path = tmp_path / "games.wtb"
    wtb_path.write_bytes(write_wtb([GameRecord(g, {}) for g in wthor], year=2001))
    return [ggf_path, wtb_path], ggf + wthor


def target(tmp_path, name: str) -> tuple[str, AIData]:
    """A target file with seeded keys and one entry of its own."""
    ai = seeded_keys(7)
    ai.records = [(OWN_KEY, 0, ord("E"), 30, ((0, 0),))]
    path = tmp_path / name
    path.write_bytes(ai.to_bytes())
    return str(path), ai


def entries(path):
    return ai_file_bytes.parse_file(path)


def learn_into(path, files, *extra):
    """Tasks of two games unless `extra` says otherwise."""
    return main(["learn", *map(str, files), "--depth", str(DEPTH), "--task-games", "2", "--ai-data", str(path), *extra])


# How long the Dask cluster's worker processes may take to start and connect.
CLUSTER_START_SECONDS = 180


@pytest.fixture(scope="module")
def dask_cluster():
    distributed = pytest.importorskip("distributed")
    dask = pytest.importorskip("dask")
    # The scheduler serves HTTP even without a dashboard, on port 8787 unless told: a port of the
    # system's choosing, so that a cluster of another run on the machine does not hold it.
    # On a loaded machine (two suites at once, a 2-core CI) a worker process takes long to start
    # and to reach the scheduler: Dask's 30 s connect timeout then closes the cluster "without
    # starting up". The bounds here fit such a machine, and a start that still fails says so.
    timeouts = {
        "distributed.comm.timeouts.connect": f"{CLUSTER_START_SECONDS}s",
        "distributed.comm.timeouts.tcp": f"{CLUSTER_START_SECONDS}s",
    }
    with dask.config.set(timeouts):
        try:
            cluster = distributed.LocalCluster(
                n_workers=2,
                processes=True,
                threads_per_worker=1,
                dashboard_address="127.0.0.1:0",
                death_timeout=CLUSTER_START_SECONDS,
            )
        except Exception as err:  # whatever the start raised: the test cannot run without it
            pytest.fail(
                f"the Dask cluster of 2 worker processes did not start within {CLUSTER_START_SECONDS} s "
                f"(is the machine overloaded?): {type(err).__name__}: {err}",
                pytrace=False,
            )
        with cluster:
            yield cluster.scheduler_address


def test_one_and_two_workers_and_dask_learn_the_same_entries(tmp_path, collection, dask_cluster, capsys):
    files, games = collection
    runs = {
        "one worker": ["--workers", "1"],
        "two workers": ["--workers", "2"],
        "dask, parts as bytes": ["--scheduler", dask_cluster],
        "dask, parts in a directory": ["--scheduler", dask_cluster, "--parts", str(tmp_path / "shared")],
    }
    learnt = {}
    for name, extra in runs.items():
        path, ai = target(tmp_path, name.replace(" ", "_").replace(",", "") + ".bin")
        assert learn_into(path, files, *extra) == 0, name
        learnt[name] = entries(path)
    err = capsys.readouterr().err
    assert "games.ggf: skipped game 2:" in err and "1 unreadable game record skipped" in err
    first = learnt["one worker"]
    for name, got in learnt.items():
        assert got == first, name
    keys, table = first
    assert keys == (*ai.zob_b, *ai.zob_w, ai.player_b, ai.player_w)
    assert table[OWN_KEY] == (0, ord("E"), 30, ((0, 0),))
    assert not list((tmp_path / "shared").iterdir())
    # A position searched as a game's in one task and met deeper in the tree of a later
    # task keeps the search to the depth: the merge keeps the deeper entry.
    assert_searched_to_the_depth(table, ai, games)


def assert_searched_to_the_depth(table, ai, games, kept_from=0):
    """Every position of every game was searched, with the full window, to the depth (or to its
    end, when fewer squares are empty); those less deep than kept_from are not kept."""
    for game in games:
        for board, player in positions(game):
            searched = min(DEPTH, sum(r.count(0) for r in board))
            entry = table.get(position_key(ai, board, player))
            if searched < kept_from:
                assert entry is None
            else:
                assert entry is not None and entry[1:3] == (ord("E"), searched)


def test_every_position_is_searched_to_the_depth(tmp_path, collection):
    files, games = collection
    path, ai = target(tmp_path, "t.bin")
    assert learn_into(path, files, "--task-games", "100", "--workers", "1") == 0
    assert_searched_to_the_depth(entries(path)[1], ai, games)


def test_the_moves_searched_are_those_from_k_to_m(tmp_path, collection):
    files, games = collection
    path, ai = target(tmp_path, "t.bin")
    assert learn_into(path, files, "--from-move", "5", "--to-move", "12", "--task-games", "100") == 0
    _, table = entries(path)
    deepest = {key for key, (_, flag, depth, _) in table.items() if depth >= DEPTH and key != OWN_KEY}
    expected = {position_key(ai, b, p) for g in games for b, p in positions(g, 5, 12)}
    assert deepest == expected


def test_min_depth_keeps_the_deeper_entries_alone(tmp_path, collection):
    files, games = collection
    path, ai = target(tmp_path, "t.bin")
    assert learn_into(path, files, "--task-games", "100", "--min-depth", str(DEPTH - 1)) == 0
    _, table = entries(path)
    assert min(depth for _, _, depth, _ in table.values()) == DEPTH - 1
    assert_searched_to_the_depth(table, ai, games, kept_from=DEPTH - 1)


def test_a_new_target_gets_fresh_keys_and_the_entries(tmp_path, collection):
    files, games = collection
    path = tmp_path / "new" / "ai.bin"
    assert learn_into(path, files, "--workers", "2") == 0
    keys, table = entries(path)
    ai = AIData(list(keys[0:64]), list(keys[64:128]), keys[128], keys[129])
    assert any(keys)
    board, player = positions(games[0])[10]
    assert table[position_key(ai, board, player)][1:3] == (ord("E"), DEPTH)
    assert sorted(p.name for p in path.parent.iterdir()) == ["ai.bin", "ai.bin.lock"]


def bad_wtb(tmp_path):
    data = bytearray(write_wtb([GameRecord(random_game(1), {})]))
    data[4] = 9  # the header counts 9 games
    return data


@pytest.mark.parametrize(
    "name, content, args, message",
    [
        ("bad.wtb", bad_wtb, [], "bad.wtb: the header counts 9 games but the file holds 1"),
        ("short.wtb", lambda _: b"\0" * 5, [], "short.wtb: the file has 5 bytes"),
        ("none.ggf", lambda _: "no games here\n", [], "none.ggf: no GGF game found"),
        ("open.ggf", lambda _: "(;GM[Othello]B[f5]\n", [], "open.ggf: game 1 has no closing ';)'"),
        ("bad.ggf", lambda _: "(;GM[Othello]B[a1];)\n", [], "no readable game in"),
        (
            "g.ggf",
            lambda _: format_game(random_game(1)),
            ["--from-move", "9", "--to-move", "3"],
            "--from-move 9 is after --to-move 3",
        ),
        (
            "g.ggf",
            lambda _: format_game(random_game(1)),
            ["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"],
            "with --scheduler the cluster's workers run the tasks",
        ),
    ],
)
def test_bad_input_is_refused_in_one_line_and_the_target_stays(tmp_path, capsys, name, content, args, message):
    games = tmp_path / name
    data = content(tmp_path)
    games.write_bytes(data) if isinstance(data, (bytes, bytearray)) else games.write_text(data)
    path, _ = target(tmp_path, "t.bin")
    before = Path(path).read_bytes()
    assert learn_into(path, [games], *args) == 2
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err
    assert Path(path).read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({name, "t.bin"})


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"from_move": 0}, "moves are numbered from 1 to 60; from_move is 0"),
        ({"to_move": 61}, "moves are numbered from 1 to 60; to_move is 61"),
        ({"workers": 0}, "workers are a count of processes, 1 or more; got 0"),
        ({"task_games": 0}, "a task holds 1 game or more; got 0"),
        ({"collections": []}, "no game collection given"),
    ],
)
def test_the_library_refuses_bad_arguments_before_it_reads_or_makes_anything(tmp_path, arguments, message):
    games = tmp_path / "g.ggf"
    games.write_text(format_game(random_game(1)))
    given = {"collections": [games], "ai_data": tmp_path / "new" / "t.bin", **arguments}
    with pytest.raises(OptionError, match=message):
        learn.learn(**given)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.ggf"]


def test_the_librarys_report_counts_what_a_plain_replay_of_the_games_gives(tmp_path):
    """Positions counted from the games by the test's own replay (positions())."""
    games = [random_game(s) for s in (3, 4, 5)]
    path = tmp_path / "g.ggf"
    path.write_text("".join(format_game(g) + "\n" for g in games) + "(;GM[Othello]B[a1];)\n")
    plans = []
    report = learn.learn(
        [path], tmp_path / "t.bin", learn.settings(depth=2), 5, 40, workers=1, task_games=2, on_start=plans.append
    )
    expected = sum(len(positions(g, 5, 40)) for g in games)
    assert plans == [learn.Plan(3, expected, 2, "1 worker")]
    assert (report.games, report.positions, report.tasks, report.skipped) == (3, expected, 2, 1)
    assert (report.games_done, report.positions_done, report.tasks_done) == (3, expected, 2)
    assert report.ok and report.merged and report.entries == len(entries(tmp_path / "t.bin")[1])


@pytest.mark.parametrize(
    "content, message",
    [
        (b"not an AI data file", "t.bin"),
        (lambda: seeded_keys(1).to_bytes()[:500], "t.bin"),
    ],
)
def test_a_target_that_is_not_an_ai_data_file_is_left_as_it_is(tmp_path, capsys, content, message):
    games = tmp_path / "g.ggf"
    games.write_text(format_game(random_game(1)))
    path = tmp_path / "t.bin"
    data = content() if callable(content) else content
    path.write_bytes(data)
    assert learn_into(path, [games]) == 2
    assert message in capsys.readouterr().err
    assert path.read_bytes() == data


def test_an_unreachable_scheduler_is_one_line(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(learn_runners, "SCHEDULER_TIMEOUT", 0.5)
    games = tmp_path / "g.ggf"
    games.write_text(format_game(random_game(1)))
    assert learn_into(tmp_path / "t.bin", [games], "--scheduler", "tcp://127.0.0.1:9") == 2
    assert "cannot reach the Dask scheduler at tcp://127.0.0.1:9" in capsys.readouterr().err


@pytest.mark.parametrize("number, to_group", [(signal.SIGINT, True), (signal.SIGTERM, False)])
def test_ctrl_c_and_sigterm_merge_the_parts_already_finished(tmp_path, number, to_group):
    games = tmp_path / "many.ggf"
    games.write_text("".join(format_game(random_game(s)) + "\n" for s in range(40)))
    parts = tmp_path / "parts"
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tavrin",
            "learn",
            str(games),
            "--depth",
            "7",
            "--workers",
            "2",
            "--task-games",
            "1",
            "--parts",
            str(parts),
            "--ai-data",
            str(tmp_path / "t.bin"),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 60
        while not list(parts.glob("*/*-part-*.bin")):
            assert time.monotonic() < deadline and proc.poll() is None, "no part was finished"
            time.sleep(0.05)
        # Ctrl-C reaches the terminal's whole process group; `kill PID` the client alone.
        os.killpg(proc.pid, number) if to_group else proc.send_signal(number)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 128 + number, err
    assert "interrupted; merging the" in err and "of 40 tasks that finished" in err
    _, table = entries(tmp_path / "t.bin")
    assert any(depth == 7 for _, _, depth, _ in table.values())
    assert f"{len(table):,} entries" in out
    assert list(parts.iterdir()) == []


def test_two_runs_started_together_on_a_new_file_share_its_keys(tmp_path):
    few = tmp_path / "few.ggf"
    many = tmp_path / "many.ggf"
    few_games = [random_game(s) for s in (1, 2)]
    many_games = [random_game(s) for s in range(10, 22)]
    few.write_text("".join(format_game(g) + "\n" for g in few_games))
    many.write_text("".join(format_game(g) + "\n" for g in many_games))
    path = tmp_path / "new" / "ai.bin"
    # Of different lengths, so that the two merges seldom meet: what is at stake is the keys.
    runs = [
        subprocess.Popen(
            [
                sys.executable,
                "-m",
                "tavrin",
                "learn",
                str(games),
                "--depth",
                str(DEPTH),
                "--workers",
                "1",
                "--ai-data",
                str(path),
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for games in (few, many)
    ]
    for run in runs:
        _, err = run.communicate(timeout=300)
        assert run.returncode == 0, err
    keys, table = entries(path)
    ai = AIData(list(keys[0:64]), list(keys[64:128]), keys[128], keys[129])
    assert_searched_to_the_depth(table, ai, few_games + many_games)


def learn_in_a_process(dying: DyingTask, *args: str, timeout: float = 300) -> subprocess.CompletedProcess:
    """`tavrin learn ARGS` in a process of its own whose tasks are run by `dying`. The run is
    bounded in time: a run that hangs fails the test rather than stop the suite."""
    code = (
        "import sys, learn_hooks; from tavrin import learn_tasks; from tavrin.cli import main; "
        f"learn_tasks.run_task = learn_hooks.{dying!r}; sys.exit(main(sys.argv[1:]))"
    )
    here = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))
    return subprocess.run(
        [sys.executable, "-c", code, "learn", *args], capture_output=True, text=True, env=env, timeout=timeout
    )


@pytest.fixture
def six_games(tmp_path):
    games = [random_game(s) for s in range(30, 36)]
    path = tmp_path / "six.ggf"
    path.write_text("".join(format_game(g) + "\n" for g in games))
    return path, games


def test_a_task_whose_worker_is_killed_runs_again_and_every_entry_is_learnt(tmp_path, six_games):
    games_file, _ = six_games
    path, _ = target(tmp_path, "killed.bin")
    runs = tmp_path / "runs"
    args = [str(games_file), "--depth", str(DEPTH), "--task-games", "1", "--workers", "2", "--ai-data", path]
    run = learn_in_a_process(DyingTask(2, str(runs)), *args)
    assert run.returncode == 0, run.stderr
    assert runs.read_text().count("run") == 2
    assert "the worker process of task 3 of 6 (game 3) died; running the task again (run 2 of 3)" in run.stderr
    assert "Traceback" not in run.stderr
    reference, _ = target(tmp_path, "reference.bin")
    assert main(["learn", *args[:-1], reference]) == 0
    assert entries(path) == entries(reference)


def test_a_task_whose_worker_always_dies_ends_the_run_with_the_finished_tasks_merged(tmp_path, six_games):
    games_file, games = six_games
    path, ai = target(tmp_path, "t.bin")
    runs = tmp_path / "runs"
    # One worker: tasks 1 and 2 are finished before task 3 is first run.
    run = learn_in_a_process(
        DyingTask(2, str(runs), always=True),
        str(games_file),
        "--depth",
        str(DEPTH),
        "--task-games",
        "1",
        "--workers",
        "1",
        "--ai-data",
        path,
    )
    assert run.returncode == 1, run.stderr
    assert runs.read_text().count("run") == 3
    assert (
        "tavrin learn: error: the worker process of task 3 of 6 (game 3) died 3 times; merging the 2 of 6 "
        "tasks that finished" in run.stderr
    )
    assert "Traceback" not in run.stderr
    _, table = entries(path)
    assert table[OWN_KEY] == (0, ord("E"), 30, ((0, 0),))
    learnt = {key for key, (_, _, depth, _) in table.items() if depth == DEPTH and key != OWN_KEY}
    assert learnt == {
        position_key(ai, b, p) for g in games[:2] for b, p in positions(g) if sum(r.count(0) for r in b) >= DEPTH
    }
    assert {p.name for p in tmp_path.iterdir()} <= {"runs", "six.ggf", "t.bin", "t.bin.lock"}  # parts merged


def test_a_task_whose_dask_worker_is_killed_runs_again_and_every_entry_is_learnt(
    tmp_path, six_games, dask_cluster, monkeypatch
):
    games_file, _ = six_games
    runs = tmp_path / "runs"
    args = [str(games_file), "--depth", str(DEPTH), "--task-games", "1"]
    reference, _ = target(tmp_path, "reference.bin")
    assert main(["learn", *args, "--workers", "1", "--ai-data", reference]) == 0
    monkeypatch.setattr(learn_tasks, "run_task", DyingTask(2, str(runs)))
    path, _ = target(tmp_path, "killed.bin")
    assert main(["learn", *args, "--scheduler", dask_cluster, "--ai-data", path]) == 0
    assert runs.read_text().count("run") == 2
    assert entries(path) == entries(reference)


@pytest.mark.parametrize(
    "replacement, fault",
    [
        (lambda: seeded_keys(99).to_bytes(), "has other keys than the parts now"),
        (lambda: b"TAVRN\0junk", "t.bin: "),
    ],
)
def test_a_failed_merge_keeps_the_parts_and_says_how_to_merge_them(
    tmp_path, collection, monkeypatch, capsys, replacement, fault
):
    files, games = collection
    path, ai = target(tmp_path, "t.bin")
    original = Path(path).read_bytes()
    searched = learn.run_local  # type: ignore[attr-defined]

    def searched_then_replaced(*args, **kwargs):
        searched(*args, **kwargs)
        Path(path).write_bytes(replacement())  # as another program might meanwhile

    monkeypatch.setattr(learn, "run_local", searched_then_replaced)
    monkeypatch.setattr(learn, "MERGE_FILES", 2)  # the merge of groups too
    assert learn_into(path, files) == 1
    err = capsys.readouterr().err
    assert "Traceback" not in err
    line = next(line for line in err.splitlines() if line.startswith("tavrin learn: error: merging into"))
    assert fault in line and "nothing was merged into it, and the 3 finished parts are kept in" in line
    assert Path(path).read_bytes() == replacement()
    command = line.split("`")[1]
    assert command.startswith("tavrin data merge ")
    if "OUT" in command:
        out = tmp_path / "own.bin"
        command = command.replace("OUT", shlex.quote(str(out)))
    else:
        out = Path(path)
        out.write_bytes(original)  # the fault mended
    merged = subprocess.run(
        command.replace("tavrin", f"{shlex.quote(sys.executable)} -m tavrin", 1),
        shell=True,
        capture_output=True,
        text=True,
    )
    assert merged.returncode == 0, merged.stderr
    keys, table = entries(out)
    assert keys == (*ai.zob_b, *ai.zob_w, ai.player_b, ai.player_w)
    assert_searched_to_the_depth(table, ai, games)
    assert (OWN_KEY in table) == (out == Path(path))


def test_parts_merged_in_groups_give_the_entries_of_one_merge_and_keep_what_the_target_gained_meanwhile(
    tmp_path, six_games, monkeypatch
):
    games_file, _ = six_games
    one, _ = target(tmp_path, "one.bin")
    assert learn_into(one, [games_file], "--task-games", "1") == 0
    path, ai = target(tmp_path, "grouped.bin")
    saved = (0x5EED2, 0, ord("L"), 40, ())
    merge = _core.merge

    def saved_meanwhile(out, inputs, force):
        report = merge(out, inputs, force)
        # Another run saves into the target once the first group of parts is merged.
        if saved not in ai.records:
            ai.records.append(saved)
            Path(path).write_bytes(ai.to_bytes())
        return report

    monkeypatch.setattr(learn, "MERGE_FILES", 3)  # 6 parts: two merges of three, then the last
    monkeypatch.setattr(_core, "merge", saved_meanwhile)
    assert learn_into(path, [games_file], "--task-games", "1") == 0
    keys, table = entries(one)
    assert entries(path) == (keys, {**table, saved[0]: saved[1:]})


def test_progress_line_counts_games_rate_and_eta():
    class Terminal:
        text = ""

        def isatty(self):
            return True

        def write(self, s):
            self.text += s

        def flush(self):
            pass

    screen = Terminal()
    progress = learn_runners.Progress(4, 100, screen)  # type: ignore[arg-type]
    progress.started -= 2.0
    progress.add(learn_tasks.TaskResult(0, 2, 50, 0, None, None))
    line = screen.text.rsplit("\r", 1)[-1]
    assert "games 2/4" in line and "25 positions/s" in line and "ETA 0:02" in line


# The book.


@pytest.fixture
def learnt(tmp_path, collection):
    files, games = collection
    path, ai = target(tmp_path, "t.bin")
    assert learn_into(path, files, "--task-games", "100") == 0
    return path, games


def test_book_lists_the_first_moves_with_the_positions_below(learnt, capsys):
    path, games = learnt
    capsys.readouterr()
    assert main(["book", path, "--depth", str(DEPTH)]) == 0
    lines = capsys.readouterr().out.splitlines()[2:]
    listed = {line.split()[0]: int(line.split()[-1].replace(",", "")) for line in lines}
    below: dict[str, set] = {}
    for game in games:
        first = "abcdefgh"[game.plies[0].move[0]] + str(game.plies[0].move[1] + 1)
        # A position with fewer empty squares than the depth is searched to its end, less deep.
        below.setdefault(first, set()).update(
            (tuple(map(tuple, b)), p) for b, p in positions(game)[1:] if sum(r.count(0) for r in b) >= DEPTH
        )
    assert listed == {move: len(found) for move, found in below.items()}


def test_book_at_a_greater_depth_is_empty_and_a_bad_file_is_one_line(learnt, tmp_path, capsys):
    path, _ = learnt
    assert main(["book", path, "--depth", str(DEPTH + 1)]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == "  none"
    (tmp_path / "junk.bin").write_bytes(b"junk")
    assert main(["book", str(tmp_path / "junk.bin")]) == 2
    assert main(["book", str(tmp_path / "missing.bin")]) == 2
    err = capsys.readouterr().err
    assert "junk.bin: not a whole AI data file" in err and "missing.bin: cannot open" in err


@pytest.mark.parametrize("depth, marked", [(DEPTH, "the line"), (DEPTH + 1, "none")])
def test_analyze_marks_the_book_moves_of_a_game(learnt, tmp_path, capsys, depth, marked):
    path, games = learnt
    game = games[0]
    record = tmp_path / "one.ggf"
    record.write_text(format_game(game))
    capsys.readouterr()
    assert main(["analyze", "--game", str(record), "--depth", str(depth), "--solve", "0", "--ai-data", path]) == 0
    rows = [line for line in capsys.readouterr().out.splitlines() if line[:4].strip().isdigit()]
    books = [int(line.split()[0]) for line in rows if line.endswith("book")]
    # Every move but the last, short of the positions searched less deep than the analysis.
    moves, discs = [], 4
    for n, ply in enumerate(game.plies, 1):
        discs += ply.move is not None
        if ply.move is not None and 64 - discs >= DEPTH:
            moves.append(n)
    assert books == (moves if marked != "none" else [])


# The Analysis calls that the workers and the book stand on.


def saved(analysis, path):
    analysis.save(os.fsencode(path))
    return entries(path)


def test_analysis_keys_from_a_file_save_load_and_lookup(tmp_path):
    ai = seeded_keys(3)
    source = tmp_path / "keys.bin"
    source.write_bytes(ai.to_bytes())
    analysis = _core.Analysis(keys_from=os.fsencode(source))
    keys, table = saved(analysis, tmp_path / "a.bin")
    assert keys == (*ai.zob_b, *ai.zob_w, ai.player_b, ai.player_w) and table == {}

    result = analysis.search(start_board(), 1, 4, -math.inf, math.inf)
    entry = analysis.lookup(start_board(), 1)
    assert entry is not None
    assert (entry.value, entry.flag, entry.depth, entry.moves) == (result.val, "E", 4, result.moves)
    _, table = saved(analysis, tmp_path / "a.bin")
    assert len(table) == analysis.entries and position_key(ai, start_board(), 1) in table

    other = _core.Analysis()
    assert other.lookup(start_board(), 1) is None
    other.load(os.fsencode(tmp_path / "a.bin"))
    assert other.entries == analysis.entries and other.lookup(start_board(), 1) == entry

    fresh = [
        saved(_core.Analysis(keys_from=os.fsencode(tmp_path / "none.bin")), tmp_path / f"{n}.bin")[0] for n in range(2)
    ]
    assert fresh[0] != fresh[1] and all(any(k) for k in fresh)


@pytest.mark.parametrize(
    "content, error",
    [
        (b"TAVRN\0junk", ValueError),
        (b"", ValueError),
        (lambda: AIData().to_bytes(), ValueError),  # keys never drawn
        (None, IsADirectoryError),
    ],
)
def test_analysis_refuses_a_keys_file_it_cannot_use(tmp_path, content, error):
    path = tmp_path / "k.bin"
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content() if callable(content) else content)
    with pytest.raises(error):
        _core.Analysis(keys_from=os.fsencode(path))


def test_a_failed_save_or_load_changes_nothing(tmp_path):
    analysis = _core.Analysis()
    analysis.search(start_board(), 1, 3, -math.inf, math.inf)
    (tmp_path / "a directory" / "inside").mkdir(parents=True)
    with pytest.raises(OSError):
        analysis.save(os.fsencode(tmp_path / "a directory"))
    assert [p.name for p in tmp_path.iterdir()] == ["a directory"]
    entries_before, entry = analysis.entries, analysis.lookup(start_board(), 1)
    good = saved(analysis, tmp_path / "good.bin")
    (tmp_path / "cut.bin").write_bytes((tmp_path / "good.bin").read_bytes()[:-3])
    for bad, error in (("cut.bin", ValueError), ("missing.bin", FileNotFoundError)):
        with pytest.raises(error):
            analysis.load(os.fsencode(tmp_path / bad))
        assert analysis.entries == entries_before and analysis.lookup(start_board(), 1) == entry
    assert saved(analysis, tmp_path / "again.bin") == good


def test_a_search_replaces_what_the_target_holds_at_the_same_worth(tmp_path, collection):
    """The parts are merged after the target's own entries, and at equal depth and flag the later
    file wins: a position the target held is replaced by what the search found now."""
    files, _ = collection
    first, ai = target(tmp_path, "first.bin")
    assert learn_into(first, files) == 0
    learnt = entries(first)[1]
    key, (value, flag, depth, moves) = next((k, e) for k, e in learnt.items() if k != OWN_KEY)
    planted = (key, value ^ 1, flag, depth, moves)  # the same worth, another value (its last bit)
    second, ai = target(tmp_path, "second.bin")
    ai.records.append(planted)
    Path(second).write_bytes(ai.to_bytes())
    assert learn_into(second, files) == 0
    merged = entries(second)[1]
    assert merged[key] == learnt[key] != planted[1:] and set(merged) == set(learnt)
