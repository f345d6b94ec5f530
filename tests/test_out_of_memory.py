"""A table that cannot grow: the search raises MemoryError, every entry the
table held stays, and save then writes a file that loads."""

import os

import pytest

from ai_file_bytes import build, parse_file
from conftest import run_python

TESTS_DIR = os.path.dirname(__file__)

# A table made room for 100000 entries (a load grows the table as its
# records come, so the room is made first) holds them within 44 entries of
# its load limit, so a short search makes it grow.
RECORDS = 100_000

# The address space is capped a little above what the process maps once the
# file is loaded: too little for the larger slot array, enough for the
# search's own small allocations.
SEARCH_UNDER_A_CAP = (
    "import _tavrin, resource, sys\nfrom tavrin import _core\n"
    "from conftest import start_board\n"
    f"_core.between_decisions({RECORDS}, 0, False)\n"
    "_tavrin.init(sys.argv[1])\n"
    "with open('/proc/self/status') as f:\n"
    "    vm = next(int(line.split()[1]) for line in f if line.startswith('VmSize:')) * 1024\n"
    "soft, hard = resource.getrlimit(resource.RLIMIT_AS)\n"
    "resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 20), hard))\n"
    "try:\n"
    "    _tavrin.minimax_moves(start_board(), 1, 6, float('-inf'), float('inf'))\n"
    "    print('no error')\n"
    "except MemoryError:\n"
    "    print('MemoryError')\n"
    "resource.setrlimit(resource.RLIMIT_AS, (soft, hard))\n"
    "_tavrin.save(sys.argv[2])\n"
)


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves more address space than any cap leaves",
)
def test_search_that_cannot_grow_the_table_keeps_every_entry(tmp_path):
    keys = tuple(0x9E3779B97F4A7C15 * i % 2**64 for i in range(1, 131))
    loaded = tmp_path / "full.bin"
    loaded.write_bytes(build(keys, RECORDS, 2))
    saved = tmp_path / "after.bin"
    out = run_python(SEARCH_UNDER_A_CAP, loaded, saved, cwd=TESTS_DIR).stdout
    assert out == "MemoryError\n"

    before = parse_file(loaded)[1]
    after_keys, after = parse_file(saved)
    assert after_keys == keys
    # The search stored what it could before the table was full, then failed
    # to grow it: nothing lost, nothing torn.
    assert RECORDS < len(after) <= RECORDS + 44
    assert all(after[k] == r for k, r in before.items())
