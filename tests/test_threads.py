"""Several Python threads searching, saving and loading at once.

The calls are serialised by the interpreter lock, but the threads interleave
between calls and during argument conversion (a generator board runs Python
code there), and the file reads of the checks below release the lock while
another thread saves. Results may differ from a one-thread run, since what a
call finds depends on what earlier calls stored, so only their form is
checked.
"""

import math
import random
import threading
from typing import Any

import _tavrin
from tavrin.rules import play

import ai_file_bytes
from conftest import start_board

THREADS = 4
ROUNDS = 40
SEARCH_DEPTH = 3


def check_result(result):
    assert type(result) is dict and list(result) == ["moves", "val"]
    assert type(result["val"]) is float
    assert all(type(m) is tuple and len(m) == 2 and all(0 <= c <= 7 for c in m) for m in result["moves"])


def worker(seed, shared, own, errors, barrier):
    rng = random.Random(seed)
    board, player = start_board(), 1
    try:
        barrier.wait(timeout=60)
        for _ in range(ROUNDS):
            action = rng.choice(["search", "search", "search", "save", "save_own", "init"])
            if action == "search":
                # A generator too: the module takes any iterable of rows, beyond its stub's Sequence.
                arg: Any = (list(r) for r in board) if rng.random() < 0.5 else board
                result = _tavrin.minimax_moves(arg, player, rng.randint(0, SEARCH_DEPTH), -math.inf, math.inf)
                check_result(result)
                if result["moves"]:
                    play(board, player, rng.choice(result["moves"]))
                else:
                    board, player = start_board(), 2
                player = 3 - player
            elif action == "save":
                _tavrin.save(str(shared))
                ai_file_bytes.parse_file(shared)
            elif action == "save_own":
                _tavrin.save(str(own))
                ai_file_bytes.parse_file(own)
            else:
                _tavrin.init(str(shared))
    except BaseException as e:  # reported by the main thread
        errors.append(e)


def test_threads_searching_saving_and_loading(tmp_path):
    shared = tmp_path / "shared.bin"
    _tavrin.init(str(tmp_path / "missing.bin"))
    _tavrin.save(str(shared))
    errors = []
    barrier = threading.Barrier(THREADS)
    threads = [
        threading.Thread(target=worker, args=(i, shared, tmp_path / f"own{i}.bin", errors, barrier), daemon=True)
        for i in range(THREADS)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    if errors:
        raise errors[0]
    for path in [shared, *(tmp_path / f"own{i}.bin" for i in range(THREADS))]:
        if path.exists():
            ai_file_bytes.parse_file(path)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == [], "temporary files left behind"
    _tavrin.init(str(shared))
    _tavrin.save(str(tmp_path / "after.bin"))
    assert ai_file_bytes.parse_file(tmp_path / "after.bin")[0] == ai_file_bytes.parse_file(shared)[0], (
        "init refused the file"
    )
