"""A process killed with SIGKILL in the middle of save leaves the earlier file whole."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import ai_file_bytes

# Large enough that writing it takes far longer than the polling below needs
# to notice the temporary file: about 56 MB.
BIG_RECORDS = 200_000
BIG_MOVES = 32


def run_python(code, *args, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], check=True, **kwargs)


def temporaries(directory, target_name):
    return [n for n in os.listdir(directory) if n.startswith(f".{target_name}.tmp")]


def test_sigkill_during_save_leaves_the_earlier_file_unchanged(tmp_path):
    target = tmp_path / "ai.bin"
    run_python(
        """
        import sys, _tavrin
        _tavrin.init(sys.argv[1] + ".missing")
        board = [[0] * 8 for _ in range(8)]
        board[3][3] = board[4][4] = 2
        board[3][4] = board[4][3] = 1
        _tavrin.minimax_moves(board, 1, 3, float("-inf"), float("inf"))
        _tavrin.save(sys.argv[1])
        """,
        target,
    )
    earlier = target.read_bytes()
    earlier_keys, earlier_records = ai_file_bytes.parse(earlier)
    assert earlier_records, "the earlier file should hold what the search stored"

    big = tmp_path / "big.bin"
    big.write_bytes(ai_file_bytes.build(tuple(range(1, 131)), BIG_RECORDS, BIG_MOVES))
    victim = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                """
            import sys, _tavrin
            _tavrin.init(sys.argv[1])
            print("loaded", flush=True)
            _tavrin.save(sys.argv[2])
            print("saved", flush=True)
            """
            ),
            str(big),
            str(target),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert victim.stdout.readline() == "loaded\n"
        deadline = time.monotonic() + 60
        while True:
            # A writer that replaced the file in place would show here as
            # a target of another size.
            partial = [n for n in temporaries(tmp_path, target.name) if (tmp_path / n).stat().st_size > 0]
            if partial or target.stat().st_size != len(earlier) or time.monotonic() > deadline:
                break
        assert time.monotonic() <= deadline, "save never started writing"
        victim.send_signal(signal.SIGKILL)
        assert victim.wait(timeout=60) == -signal.SIGKILL
    finally:
        if victim.poll() is None:
            victim.kill()
            victim.wait()
        victim.stdout.close()

    assert target.read_bytes() == earlier
    # The temporary file outlives the kill, as nothing was left to remove it;
    # its being there proves that the kill came before the rename.
    left = temporaries(tmp_path, target.name)
    assert left, "the kill came after the save had finished"
    for name in left:
        assert (tmp_path / name).stat().st_size < big.stat().st_size
        (tmp_path / name).unlink()

    copy = tmp_path / "copy.bin"
    run_python(
        """
        import sys, _tavrin
        _tavrin.init(sys.argv[1])
        _tavrin.save(sys.argv[2])
        """,
        target,
        copy,
    )
    assert ai_file_bytes.parse_file(copy) == (earlier_keys, earlier_records)
