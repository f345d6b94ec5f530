"""`make bench-data`: the `tavrin data` commands on a large synthetic AI data file.

    python bench/bench_data.py BUILD/make_ai_data [ENTRIES]

Writes two files of ENTRIES records (default 10 million) that share half
their keys, then times, each in a new process and once (the machine may be
shared, so the processor time of each run is printed beside its wall-clock
time; the files are in the page cache after they are written, so these are
warm-cache figures): reading the file's bytes, `info`, `prune` by count
and by depth, and `merge` of the two. Every command that writes syncs its
result to disk before the rename, as `save` does. The files are removed at
the end.
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def timed(*argv: str) -> tuple[float, float]:
    """Wall-clock seconds and processor seconds (user and system) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def tavrin_data(*args: str) -> tuple[float, float]:
    return timed(sys.executable, "-m", "tavrin", "data", *args)


def read_bytes(path: str) -> tuple[float, float]:
    before = resource.getrusage(resource.RUSAGE_SELF)
    started = time.perf_counter()
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 20):
            pass
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_SELF)
    return wall, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def main(make_ai_data: str, entries: int) -> None:
    work = tempfile.mkdtemp(prefix="tavrin-bench-data-", dir=os.path.join(ROOT, "build"))
    try:
        a, b = os.path.join(work, "a.bin"), os.path.join(work, "b.bin")
        made, _ = timed(make_ai_data, a, str(entries), "0", "1")
        timed(make_ai_data, b, str(entries), str(entries // 2), "2")
        os.sync()  # so that no command waits behind the write-back of these two
        size = os.path.getsize(a)
        print(
            f"file: {entries:,} entries, {size:,} bytes ({size / 2**20:.1f} MiB, "
            f"{size / entries:.1f} bytes an entry), written in {made:.2f} s"
        )
        rows = [("read its bytes", read_bytes(a))]
        rows.append(("info", tavrin_data("info", a)))
        shutil.copyfile(a, os.path.join(work, "p.bin"))
        rows.append(
            (
                f"prune --max-entries {entries // 2:,}",
                tavrin_data("prune", os.path.join(work, "p.bin"), "--max-entries", str(entries // 2)),
            )
        )
        shutil.copyfile(a, os.path.join(work, "p.bin"))
        rows.append(("prune --min-depth 3", tavrin_data("prune", os.path.join(work, "p.bin"), "--min-depth", "3")))
        out = os.path.join(work, "m.bin")
        rows.append((f"merge of two, {entries + entries // 2:,} entries out", tavrin_data("merge", out, a, b)))
        print(f"  {'':<40} {'wall':>8} {'cpu':>8}")
        for name, (wall, cpu) in rows:
            print(f"  {name:<40} {wall:6.2f} s {cpu:6.2f} s")
        print(f"  (merged file: {os.path.getsize(out):,} bytes)")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 10_000_000)
