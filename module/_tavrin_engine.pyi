# Types of the _tavrin_engine extension module, private to the tavrin game
# program. Argument types follow the module's own conversion, as in _tavrin.
# Boards are 8 rows of 8 cells (0 empty, 1 black, 2 white); squares are (col, row) pairs.
from collections.abc import Sequence
from typing import Literal, NotRequired, SupportsFloat, SupportsIndex, SupportsInt, TypedDict, type_check_only

# Stopping.

class Stopped(RuntimeError):
    """A search ended by its Stop before it finished: args[0] is "requested" or "deadline\""""

class Stop:
    """Ends the searches it is given: on request() from any thread, or at its deadline"""
    def __init__(self, seconds: float | None = None) -> None:
        """A stop with a deadline `seconds` from now, or none"""
    def request(self) -> None:
        """Ask every search given this stop to end now"""
    @property
    def stopped(self) -> bool: ...
    @property
    def cause(self) -> Literal["none", "requested", "deadline", "interrupted"]: ...

# Searches: the process's AI data, shared with _tavrin, and analyses.

@type_check_only
class SearchResult(TypedDict):
    moves: list[tuple[int, int]]
    val: float

def search(
    board: Sequence[Sequence[SupportsInt | SupportsIndex]],
    player: SupportsInt | SupportsIndex,
    depth: SupportsInt | SupportsIndex,
    alpha: SupportsFloat | SupportsIndex,
    beta: SupportsFloat | SupportsIndex,
    /,
    stop: Stop | None = None,
) -> SearchResult:
    """_tavrin.minimax_moves on the same AI data, run without the interpreter lock; `stop` or a signal ends it early with Stopped or the signal's exception. Returns {"moves": [(col, row), ...], "val": score}"""

def between_decisions(more: SupportsInt | SupportsIndex, max_bytes: SupportsInt | SupportsIndex, whole: bool, /) -> TableHold:
    """Between decisions: make room in the AI data's table for `more` entries beyond those it holds, so that no search grows it. With max_bytes (0: no bound), the table never holds more than that: it stops growing at a limit whose last growth fits the bound (with `whole`, it takes that limit at once, its memory coming as it is used, and never grows again), and when the room is not there it keeps its most valuable entries (the deepest, then exact values over bounds) and drops the rest. Returns entries (held now), dropped (now), refused (new entries refused at the limit since the table was last emptied) and bytes (held by the table). Nothing changes when the memory for growth is not there"""

@type_check_only
class TableHold(TypedDict):
    entries: int
    dropped: int
    refused: int
    bytes: int

@type_check_only
class TableEntry(TypedDict):
    value: float
    flag: str
    depth: int
    moves: list[tuple[int, int]]

class Analysis:
    """AI data of its own for one analysis: fresh keys, or those of an AI data file, and an empty table"""
    def __init__(self, *, keys_from: str | bytes | None = None) -> None:
        """keys_from: a path (os.fsencode) whose AI data file gives the keys; fresh keys when no file is there. ValueError for a file that is not an AI data file, OSError when it cannot be read"""
    def search(
        self,
        board: Sequence[Sequence[SupportsInt | SupportsIndex]],
        player: SupportsInt | SupportsIndex,
        depth: SupportsInt | SupportsIndex,
        alpha: SupportsFloat | SupportsIndex,
        beta: SupportsFloat | SupportsIndex,
        /,
        stop: Stop | None = None,
    ) -> SearchResult:
        """search() on this analysis's AI data. Returns {"moves": [(col, row), ...], "val": score}"""
    def clear(self) -> None:
        """Empty the table, keeping the keys"""
    def between_decisions(self, more: SupportsInt | SupportsIndex, max_bytes: SupportsInt | SupportsIndex, whole: bool, /) -> TableHold:
        """between_decisions() on this analysis's table"""
    @property
    def entries(self) -> int:
        """Number of entries in the table"""
    def save(self, path: str | bytes, /) -> None:
        """Write the keys and the table as an AI data file at path (os.fsencode), replacing it atomically; OSError when it cannot be written, and then the file is as it was"""
    def load(self, path: str | bytes, /) -> None:
        """Replace the keys and the table by those of the AI data file at path (os.fsencode); ValueError for a file that does not load whole, OSError when it cannot be opened, and then nothing changes"""
    def lookup(self, board: Sequence[Sequence[SupportsInt | SupportsIndex]], player: SupportsInt | SupportsIndex, /) -> TableEntry | None:
        """The table's entry for the position with player to move: {"value", "flag" ("E", "L" or "U"), "depth", "moves": [(col, row), ...]}, or None"""

# The AI data file of the game program, on the process's AI data.

@type_check_only
class LoadOutcome(TypedDict):
    loaded: bool
    existed: bool
    created: bool
    fault: str | None
    kept_as: bytes | None
    entries: int

@type_check_only
class SaveOutcome(TypedDict):
    ok: bool
    written: bool
    entries: int
    dropped: int
    merged_in: int
    file_bytes: int
    temporaries_removed: int
    kept_as: bytes | None
    reason: str | None

def load_ai_data(path: bytes, saves: bool, stop: Stop | None = None) -> LoadOutcome:
    """Load the AI data file into the process's AI data as _tavrin.init does, or start afresh; with `saves`, keep a damaged file as PATH.damaged-YYYYMMDD-HHMMSS and create a missing one. Returns loaded, existed, created, fault (why it did not load), kept_as and entries. `stop` (a Stop), or a signal, ends it early with Stopped or the signal's exception, and the AI data is then fresh keys and an empty table"""

def lock_ai_data(path: bytes) -> int:
    """Take the lock that a save of the AI data file at path takes (waiting for a save in progress) and return its descriptor: the lock is held until it is closed. OSError when it cannot be taken"""

def save_ai_data(path: bytes, limit_bytes: int, lock_held: bool = False) -> SaveOutcome:
    """Save the process's AI data under the file's lock: merge what the file holds now (deeper entries win, then exact over bounds), keep it within limit_bytes (0: no limit), replace it by rename and never in place. Raises nothing for a failed save: returns ok, written, entries, dropped, merged_in, file_bytes, temporaries_removed, kept_as and reason. `lock_held`: the caller holds the lock (lock_ai_data), which the save then does not take"""

# The exact endgame solver, on a table of its own.

@type_check_only
class Solution(TypedDict):
    score: int
    best: list[tuple[int, int]]
    moves: NotRequired[dict[tuple[int, int], int]]
    pv: list[tuple[int, int] | None]
    nodes: int
    seconds: float

def solve(
    board: Sequence[Sequence[int]],
    player: int,
    wld: bool = False,
    all_moves: bool = False,
    stop: Stop | None = None,
    threads: int = 1,
) -> Solution:
    """Perfect play to the end of the game for player (1 black, 2 white) on board (8 rows of 8 cells: 0 empty, 1 black, 2 white). Returns score (the final disc margin for player, empty squares to the winner; with wld only its sign), best (every move reaching it, empty when player must pass or the game is over), moves (with all_moves: every move's score), pv (best play; None for a pass), nodes (of all threads) and seconds. Runs on threads threads (the answer is the same on any number), without the interpreter lock; a Stop ends it with Stopped."""

@type_check_only
class Bound(TypedDict):
    score: int
    nodes: int
    seconds: float

def solve_bound(
    board: Sequence[Sequence[int]],
    player: int,
    alpha: int,
    beta: int,
    stop: Stop | None = None,
    threads: int = 1,
) -> Bound:
    """The exact solver's fail-soft answer for player on board within the window (alpha, beta) of final disc margins: score is the margin when strictly inside, an upper bound of it at or below alpha, a lower bound at or above beta; with nodes and seconds. (v - 1, v + 1) around an even v proves the margin below, at or above v. Threads and stop as for solve."""
