# Types of the _tavrin_data extension module, private to the tavrin game
# program. Paths are file-system bytes (os.fsencode); every parameter is
# positional only. Each function runs without the interpreter lock, and a
# signal (Ctrl-C, SIGTERM) ends it with its handler's exception, every file
# as it was.
from typing import TypedDict, type_check_only

class FormatError(ValueError):
    """A file that is not a valid AI data file: args are (message, path)."""

@type_check_only
class FileInfo(TypedDict):
    file_bytes: int
    keys_drawn: bool
    records: int
    entries: int
    by_depth: dict[int, int]
    by_flag: dict[int, int]
    by_move_count: dict[int, int]
    invalid_values: int
    moves_off_board: int
    invalid: int

@type_check_only
class PruneReport(TypedDict):
    records_before: int
    entries_before: int
    entries_after: int
    bytes_before: int
    bytes_after: int
    rewritten: bool
    split_depth: int | None

@type_check_only
class MergeReport(TypedDict):
    records_in: int
    entries_out: int
    bytes_out: int
    other_keys: list[int]
    merged_out: bool
    written: bool

def info(path: bytes, /) -> FileInfo:
    """Entry count, size, keys and the spread of a file's entries"""

def prune(path: bytes, min_depth: int | None, max_entries: int | None, drop_invalid: bool, /) -> PruneReport:
    """Keep the deepest entries of a file (and, with drop_invalid, only sound ones), rewriting it in place under its lock"""

def merge(out: bytes, inputs: list[bytes], force: bool, /) -> MergeReport:
    """Write one file of the entries of several under its lock, the deeper entry of a key winning, then exact over bounds, then the later file; what OUT holds goes in first when it is none of them (merged_out); inputs under other keys refuse it (written False) unless force"""

def new(out: bytes, keys_from: bytes, /) -> int:
    """Write a new file of no entries under the keys of another"""
