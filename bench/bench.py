"""`make bench`: the fast engine through the _tavrin module and through the
stoppable search of tavrin._core, the reference engine through
bench_engine, on the fixed suite in positions.txt.

    python bench/bench.py BUILD/bench_engine [--big] [--search-only] [--endgame-only] [--ffo-all] [--ffo PATH]

--big adds a table of 10^7 entries to the reload figures and one run of the
reference at depth 9 (several minutes more).

Last come exact endgame solves of the standard problems #40 to #44 (all 20,
#40 to #59, with --ffo-all; hours for the last few), read from
../shared/data/ffo-40-59.obf beside the repository or from --ffo PATH, on one
thread and on every core, with the speed-up and the time a stop takes to end
every thread. A score or best move off the published ones fails the run.
--endgame-only runs just those, #40 to #49, beside reference figures;
--search-only runs the suite at depths 7, 8 and 9 and the warm game, nothing
else.

Then a whole self-play game at depths 8 and 10 in one process, the table
kept across its moves, against the reference at depth 8; a depth-0 call
against a Python copy of the board; and _tavrin.init against a read of the
same bytes for each record shape, into an empty table and into one that
already holds the file.

Every run of the suite starts from an empty table (the module's in a new
process each time); both engines load the same keys from an AI data file
drawn from a fixed seed. The machine may be shared, so each engine runs the
suite several times and its fastest run counts.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FFO = os.path.join(HERE, "..", "..", "shared", "data", "ffo-40-59.obf")
FFO_DEFAULT = (40, 44)
FFO_ENDGAME_ONLY = (40, 49)
FFO_ALL = (40, 59)
POSITIONS = os.path.join(HERE, "positions.txt")
KEY_SEED = 20261216
DEPTHS = ((7, 3), (8, 2), (9, 0))  # (depth, runs of the reference)
FAST_RUNS = 7  # each in a new process; the fastest counts, as for the reference
WARM_DEPTHS = ((8, True), (10, False))  # (depth, with the reference)
WARM_RUNS = 3  # games of the fast engine, each in a new process; the fastest counts
CALLS = 100_000  # depth-0 calls timed against as many copies of the board
FILE_ENTRIES = 2_000_000
# (shape, entries) of the record-shape files; bench_engine shaped says what
# each holds. Long lists take 12 times the bytes of a record without moves.
SHAPES = (("none", 2_000_000), ("few", 2_000_000), ("long", 500_000), ("spilled", 2_000_000))
SHAPE_RUNS = 3  # each in a new process; the fastest counts
RELOAD_SIZES = (100_000, 1_000_000)
RELOAD_SIZES_BIG = RELOAD_SIZES + (10_000_000,)
RELOAD_RUNS = 3  # each in a new process; the fastest counts
MEMORY_MAX = 10_000_000  # built entry by entry; 10^8 from the layout formula
CELL = {".": 0, "X": 1, "O": 2}


def read_positions():
    suite = []
    with open(POSITIONS) as f:
        for line in f:
            cells, player = line.split()
            suite.append(([[CELL[c] for c in cells[r * 8 : r * 8 + 8]] for r in range(8)], int(player)))
    return suite


def signature(results):
    """FNV-1a over value bits, move count and moves, as bench_engine does."""
    h = 0xCBF29CE484222325
    for value, moves in results:
        data = struct.pack("<dI", value, len(moves))
        for col, row in moves:
            data += struct.pack("<II", col & 0xFFFFFFFF, row & 0xFFFFFFFF)
        for b in data:
            h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


ENTRIES = ("minimax_moves", "search")  # _tavrin's, then tavrin._core's stoppable one


def run_fast(depth, keys, scratch, entry):
    """Child process: time the searches of the suite by one entry; the table
    is the process's either way, which _tavrin.save writes."""
    import _tavrin
    from tavrin import _core

    search = _tavrin.minimax_moves if entry == "minimax_moves" else _core.search
    _tavrin.init(keys)
    suite = read_positions()
    results = []
    total = 0.0
    for board, player in suite:
        t0 = time.perf_counter()
        r = search(board, player, depth, float("-inf"), float("inf"))
        total += time.perf_counter() - t0
        results.append((r["val"], r["moves"]) if isinstance(r, dict) else (r.val, r.moves))
    saved = os.path.join(scratch, f"fast_{depth}.bin")
    _tavrin.save(saved)
    with open(saved, "rb") as f:
        f.seek(1058)
        (entries,) = struct.unpack("<I", f.read(4))
    print(f"seconds {total:.6f}")
    print(f"signature {signature(results)}")
    print(f"entries {entries}")


def run_warm(depth, keys):
    """Child process: one self-play game through _tavrin.minimax_moves, the
    first best move each turn, on the table the game fills; bench_engine
    game plays the same one."""
    import _tavrin
    from tavrin import rules

    _tavrin.init(keys)
    board = rules.start_board()
    player = rules.BLACK
    results = []
    total = 0.0
    passes = 0
    while passes < 2:
        if not rules.legal_moves(board, player):
            passes += 1
            player = rules.opponent(player)
            continue
        passes = 0
        t0 = time.perf_counter()
        r = _tavrin.minimax_moves(board, player, depth, float("-inf"), float("inf"))
        total += time.perf_counter() - t0
        results.append((r["val"], r["moves"]))
        rules.play(board, player, r["moves"][0])
        player = rules.opponent(player)
    print(f"seconds {total:.6f}")
    print(f"signature {signature(results)}")
    print(f"plies {len(results)}")


def warm_figures(engine, keys):
    print(
        f"\nwarm: one self-play game from the start, the table kept across its moves "
        f"(fast engine fastest of {WARM_RUNS} processes; the reference once)"
    )
    for depth, with_reference in WARM_DEPTHS:
        fast = [run([sys.executable, __file__, "--warm", str(depth), keys]) for _ in range(WARM_RUNS)]
        cpp = run([engine, "game", keys, str(depth), "1" if with_reference else "0"])
        fast_s = min(float(f["seconds"]) for f in fast)
        sigs = {f["signature"] for f in fast} | {cpp["fast_signature"]}
        line = (
            f"  depth {depth:>2}  {cpp['plies']} plies  "
            f"fast (module) {fast_s:8.3f} s  fast (C++) {float(cpp['fast_cpp_seconds']):8.3f} s  "
            f"table {cpp['table_entries']} entries"
        )
        if with_reference:
            ref_s = float(cpp["reference_seconds"])
            sigs.add(cpp["reference_signature"])
            line += f"  reference {ref_s:8.3f} s  ratio {ref_s / fast_s:6.1f} x"
        print(line)
        print("            signatures " + ("identical" if len(sigs) == 1 else "DIFFERENT: " + ", ".join(sorted(sigs))))
        if len(sigs) != 1:
            sys.exit(1)


def run_calls():
    """Child process: per-call cost of a depth-0 minimax_moves against a
    Python copy of the same board, and of the call with a board that takes
    the general conversion (a tuple of tuples)."""
    import _tavrin
    from tavrin import rules

    board = rules.start_board()
    as_tuples = tuple(tuple(row) for row in board)
    inf = float("inf")
    search = _tavrin.minimax_moves
    copy = rules.copy_board

    def per_call(f):
        best = inf
        for _ in range(5):
            t0 = time.perf_counter()
            for _ in range(CALLS):
                f()
            best = min(best, time.perf_counter() - t0)
        return best / CALLS * 1e6

    t_copy = per_call(lambda: copy(board))
    t_list = per_call(lambda: search(board, 1, 0, -inf, inf))
    t_tuple = per_call(lambda: search(as_tuples, 1, 0, -inf, inf))
    print(f"copy_us {t_copy:.4f}")
    print(f"list_us {t_list:.4f}")
    print(f"tuple_us {t_tuple:.4f}")


def call_figures():
    c = run([sys.executable, __file__, "--calls"])
    t_copy, t_list, t_tuple = (float(c[k]) for k in ("copy_us", "list_us", "tuple_us"))
    print(f"\ncall overhead, per call, fastest of 5 rounds of {CALLS} (each through a lambda)")
    print(f"  Python copy of the board ([row[:] for row in board])  {t_copy:6.3f} us")
    print(
        f"  minimax_moves at depth 0, list of 8 lists of ints     {t_list:6.3f} us  {t_list / t_copy:5.2f} x the copy"
    )
    print(
        f"  minimax_moves at depth 0, tuple of tuples (general)   {t_tuple:6.3f} us  {t_tuple / t_copy:5.2f} x the copy"
    )


def run_load(path, table):
    """Child process: _tavrin.init of path against a plain read of its bytes,
    with an empty table (fresh) or one that a first init of the same file
    filled (warm). The read is timed before and after, the faster counts."""
    import _tavrin

    def read():
        t0 = time.perf_counter()
        with open(path, "rb") as f:
            f.read()
        return time.perf_counter() - t0

    t_read = read()
    if table == "warm":
        _tavrin.init(path)
    t0 = time.perf_counter()
    _tavrin.init(path)
    t_load = time.perf_counter() - t0
    t_read = min(t_read, read())
    print(f"load {t_load:.6f}")
    print(f"read {t_read:.6f}")


def shape_figures(engine, scratch):
    print(
        f"\n_tavrin.init against a Python read of the same bytes, by record shape "
        f"(new process each, fastest of {SHAPE_RUNS})"
    )
    print(f"  {'shape':<8} {'entries':>9} {'MB':>6}  {'read':>7}  {'fresh':>7} {'ratio':>5}  {'warm':>7} {'ratio':>5}")
    path = os.path.join(scratch, "shaped.bin")
    for shape, n in SHAPES:
        subprocess.run([engine, "shaped", str(n), shape, "13", path], check=True)
        size = os.path.getsize(path)
        row = {}
        for table in ("fresh", "warm"):
            runs = [run([sys.executable, __file__, "--load", path, table]) for _ in range(SHAPE_RUNS)]
            row[table] = min(float(r["load"]) for r in runs)
            row["read_" + table] = min(float(r["read"]) for r in runs)
        t_read = min(row["read_fresh"], row["read_warm"])
        print(
            f"  {shape:<8} {n:>9} {size / 1e6:6.1f}  {t_read:6.3f}s  {row['fresh']:6.3f}s {row['fresh'] / t_read:5.2f}  "
            f"{row['warm']:6.3f}s {row['warm'] / t_read:5.2f}"
        )
        os.remove(path)


def run_module(*steps):
    """Child process: the module runs steps ("init", path), ("save", path),
    ("time-init", path) in order; prints the seconds of each timed init."""
    import _tavrin

    for what, path in steps:
        if what == "time-init":
            t0 = time.perf_counter()
            _tavrin.init(path)
            print(f"seconds {time.perf_counter() - t0:.6f}")
        else:
            getattr(_tavrin, what)(path)


def module(steps):
    cmd = [sys.executable, __file__, "--module"]
    for what, path in steps:
        cmd += [what, path]
    return run(cmd)


def fastest_init(steps, path):
    return min(float(module(steps + [("time-init", path)])["seconds"]) for _ in range(RELOAD_RUNS))


def reload_figures(engine, scratch, sizes):
    """A table the module saved, loaded in a new process, against the same
    records in random order; then both merged into a table that already
    holds as many other entries."""
    print(f"\nreload of a table the module saved (new process each, fastest of {RELOAD_RUNS})")
    print(
        f"  {'entries':>10}  {'as saved':>9}  {'random':>9}  {'ratio':>5}  "
        f"{'merge saved':>11}  {'merge random':>12}  {'ratio':>5}"
    )
    for n in sizes:
        made = os.path.join(scratch, "made.bin")
        saved = os.path.join(scratch, "saved.bin")
        shuffled = os.path.join(scratch, "shuffled.bin")
        other = os.path.join(scratch, "other.bin")
        subprocess.run([engine, "table", str(n), "11", made], check=True)
        module([("init", made), ("save", saved)])
        subprocess.run([engine, "shuffle", saved, shuffled, "5"], check=True)
        subprocess.run([engine, "table", str(n), "12", made], check=True)
        module([("init", made), ("save", other)])
        os.remove(made)
        t_saved = fastest_init([], saved)
        t_random = fastest_init([], shuffled)
        m_saved = fastest_init([("init", other)], saved)
        m_random = fastest_init([("init", other)], shuffled)
        print(
            f"  {n:>10}  {t_saved:8.3f}s  {t_random:8.3f}s  {t_saved / t_random:5.2f}  "
            f"{m_saved:10.3f}s  {m_random:11.3f}s  {m_saved / m_random:5.2f}"
        )
        for path in (saved, shuffled, other):
            os.remove(path)


def memory_figures(engine):
    m = run([engine, "memory", str(MEMORY_MAX)])
    f = run([engine, "formula", "100000", "100000000"])
    print("\ntable memory, entries filled one at a time (slots, spilled move lists, free slots)")
    print(
        "  "
        + ", ".join(f"{k[len('memory_at_') :]}: {float(v):.1f}" for k, v in m.items() if k.startswith("memory_at_"))
        + " bytes per entry"
    )
    print(
        f"  10^5..{MEMORY_MAX:.0e} built: worst {float(m['memory_worst']):.1f} (at {m['memory_worst_at']} entries, "
        f"right after a growth), mean {float(m['memory_mean']):.1f} bytes per entry over a log-even sweep"
    )
    print(
        f"  10^5..1e+08 from the layout formula (slots only, not built): worst {float(f['formula_worst']):.1f} "
        "bytes per entry"
    )


def pairs(text):
    out = {}
    for line in text.splitlines():
        name, value = line.split()
        out[name] = value
    return out


def run(cmd):
    return pairs(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


# Figures of #40 to #49 on this machine to set beside ours: the solver before
# it ran on several threads, and Edax 4.6 (seconds, nodes) by thread count.
ENDGAME_REFERENCE = [
    ("tavrin before, 1 thread", 216.0, 2.56e9),
    ("Edax 4.6, 1 thread", 295.0, 6.75e9),
    ("Edax 4.6, 4 threads", 100.5, None),
    ("Edax 4.6, 8 threads", 53.7, None),
]


def endgame_run(engine, ffo, problems, threads):
    """One bench_engine endgame run, its table printed as it goes; (nodes, seconds) of the total."""
    first, last = problems
    done = subprocess.run(
        [engine, "endgame", ffo, str(first), str(last), "64", str(threads)], capture_output=True, text=True
    )
    print(done.stdout, end="", flush=True)
    if done.returncode != 0:
        sys.exit(1)
    total = next(line.split() for line in done.stdout.splitlines() if line.strip().startswith("total"))
    return int(total[1]), float(total[2])


def endgame_figures(engine, ffo, problems):
    cores = os.process_cpu_count() or 1
    print()
    one = endgame_run(engine, ffo, problems, 1)
    print()
    every = endgame_run(engine, ffo, problems, cores)
    first, last = problems
    print(
        f"\nendgame #{first}-#{last}: nodes, seconds, M nodes/s and speed-up over tavrin on one thread "
        f"(load average {os.getloadavg()[0]:.1f} at the end)"
    )
    rows = [("tavrin, 1 thread", one[1], one[0]), (f"tavrin, {cores} threads", every[1], every[0])]
    if problems == (40, 49):
        rows += ENDGAME_REFERENCE
    for name, seconds, nodes in rows:
        rate = f"{nodes / seconds / 1e6:9.1f}" if nodes else f"{'':>9}"
        count = f"{nodes / 1e9:8.2f} G" if nodes else f"{'':>10}"
        print(f"  {name:<26} {count} {seconds:9.1f} s {rate} {one[1] / seconds:6.2f}x")
    subprocess.run([engine, "endgame-stop", ffo, "50", str(cores), "0.5", "5"], check=True)


def main(engine, big, search_only=False):
    scratch = tempfile.mkdtemp(prefix="tavrin-bench-")
    try:
        keys = os.path.join(scratch, "keys.bin")
        subprocess.run([engine, "keys", keys, str(KEY_SEED)], check=True)
        n = len(read_positions())
        print(f"suite: {n} positions from seeded random play, full window, keys from seed {KEY_SEED}")
        for depth, ref_runs in DEPTHS:
            if big and ref_runs == 0:
                ref_runs = 1
            with_reference = ref_runs > 0
            # The two entries take turns, so that a busy spell of the machine
            # slows both alike.
            by_entry = {e: [] for e in ENTRIES}
            for _ in range(FAST_RUNS):
                for e in ENTRIES:
                    by_entry[e].append(run([sys.executable, __file__, "--fast", str(depth), keys, scratch, e]))
            every_run = [f for e in ENTRIES for f in by_entry[e]]
            if len({(f["signature"], f["entries"]) for f in every_run}) != 1:
                print("  RUNS OF THE FAST ENGINE DIFFER")
                sys.exit(1)
            fast = every_run[0]
            times = {e: sorted(float(f["seconds"]) for f in by_entry[e]) for e in ENTRIES}
            cpp = run([engine, "search", POSITIONS, keys, str(depth), str(ref_runs)])
            fast_s = times["minimax_moves"][0]
            stoppable_s = times["search"][0]
            entries = int(cpp["table_entries"])
            table_bytes = int(cpp["table_bytes"])
            print(f"\ndepth {depth}")
            for e, name in zip(ENTRIES, ("fast (module)      ", "stoppable (module) ")):
                t = times[e]
                print(f"  {name} {t[0]:9.3f} s  fastest of {FAST_RUNS}; median {t[len(t) // 2]:.3f} s")
            print(f"  stoppable / fast    {stoppable_s / fast_s:9.3f}    (_core.search / _tavrin.minimax_moves)")
            cpp_fast_s = float(cpp["fast_cpp_seconds"])
            cpp_stoppable_s = float(cpp["stoppable_cpp_seconds"])
            print(
                f"  fast (C++, same run of bench_engine) {cpp_fast_s:.3f} s, stoppable {cpp_stoppable_s:.3f} s, "
                f"ratio {cpp_stoppable_s / cpp_fast_s:.3f}"
            )
            sigs = [
                ("fast (module)", fast["signature"]),
                ("fast (C++)", cpp["fast_signature"]),
                ("stoppable (C++)", cpp["stoppable_signature"]),
            ]
            if with_reference:
                ref_s = float(cpp["reference_seconds"])
                nodes = int(cpp["nodes"])
                print(f"  reference (C++)     {ref_s:9.3f} s  fastest of {ref_runs}")
                print(f"  ratio               {ref_s / fast_s:9.1f} x")
                print(f"  nodes               {nodes} (counted by the reference; the fast core searches the same tree)")
                print(f"  nodes/s             fast {nodes / fast_s / 1e6:.2f} M, reference {nodes / ref_s / 1e6:.3f} M")
                sigs.append(("reference", cpp["reference_signature"]))
                if int(cpp["reference_entries"]) != entries:
                    print(f"  TABLES DIFFER: reference {cpp['reference_entries']} entries")
            print(
                f"  table               {entries} entries (module's table, either entry: {fast['entries']}), "
                f"{cpp['table_slots']} slots of {cpp['slot_bytes']} bytes, "
                f"{table_bytes / entries:.1f} bytes per entry"
            )
            print("  signature           " + ", ".join(f"{name} {s}" for name, s in sigs))
            same = len({s for _, s in sigs}) == 1 and int(fast["entries"]) == entries
            print("  results             " + ("identical" if same else "DIFFERENT"))
            if not same:
                sys.exit(1)

        warm_figures(engine, keys)
        if search_only:
            return
        call_figures()

        f = run([engine, "file", str(FILE_ENTRIES), scratch])
        entries = int(f["file_entries"])
        size = int(f["file_bytes"])
        print(f"\nAI data file: {entries} entries, {size / 1e6:.1f} MB, loaded back whole: {f['file_loaded'] == '1'}")
        for what in ("save", "write", "load", "read"):
            s = float(f[f"{what}_seconds"])
            print(f"  {what:<5} {s:7.3f} s  {entries / s / 1e6:6.2f} M entries/s  {size / s / 1e6:8.1f} MB/s")
        print(f"  load / read of the same bytes      {float(f['load_seconds']) / float(f['read_seconds']):5.2f} x")
        print(f"  save / write of them with an fsync {float(f['save_seconds']) / float(f['write_seconds']):5.2f} x")

        shape_figures(engine, scratch)
        reload_figures(engine, scratch, RELOAD_SIZES_BIG if big else RELOAD_SIZES)
        memory_figures(engine)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--fast":
        run_fast(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    elif len(sys.argv) == 4 and sys.argv[1] == "--warm":
        run_warm(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "--load":
        run_load(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 2 and sys.argv[1] == "--calls":
        run_calls()
    elif len(sys.argv) > 2 and sys.argv[1] == "--module":
        run_module(*zip(sys.argv[2::2], sys.argv[3::2]))
    elif len(sys.argv) >= 2 and not sys.argv[1].startswith("-"):
        import argparse

        parser = argparse.ArgumentParser(usage=__doc__)
        parser.add_argument("engine")
        parser.add_argument("--big", action="store_true")
        parser.add_argument("--endgame-only", action="store_true")
        parser.add_argument("--search-only", action="store_true")
        parser.add_argument("--ffo-all", action="store_true")
        parser.add_argument("--ffo", default=FFO)
        args = parser.parse_args()
        if not args.endgame_only:
            main(args.engine, args.big, args.search_only)
        if not args.search_only:
            endgame_figures(
                args.engine,
                args.ffo,
                FFO_ALL if args.ffo_all else FFO_ENDGAME_ONLY if args.endgame_only else FFO_DEFAULT,
            )
    else:
        sys.exit(__doc__)
