# Types of the tavrin._core extension module, private to the tavrin game program. Argument
# types follow the module's own conversion, as in _tavrin. Boards are 8 rows of 8 cells
# (0 empty, 1 black, 2 white); squares are (col, row) pairs; paths are file-system bytes
# (os.fsencode). Every result is a class of read-only properties.
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex, SupportsInt, final

type Square = tuple[int, int]
type Cells = Sequence[Sequence[SupportsInt | SupportsIndex]]
type Int = SupportsInt | SupportsIndex
type Float = SupportsFloat | SupportsIndex

DEFAULT_SOLVE_EMPTIES: int
SOLVE_GROWTH: float
SOLVE_SECONDS: float
MAX_DEPTH: int
SOLVE_SPEEDUP_THREADS: tuple[int, ...]
SOLVE_SPEEDUP: tuple[float, ...]
MAX_SOLVE_THREADS: int
WLD_SAVING: float

# Stopping.

class Stopped(RuntimeError):
    """A search ended by its Stop before it finished: args[0] is "requested" or "deadline".

    >>> from tavrin import Stopped
    >>> issubclass(Stopped, RuntimeError)
    True
    """

@final
class Stop:
    """Ends the searches it is given: on request() from any thread, or at its deadline"""
    def __init__(self, seconds: float | None = None) -> None:
        """A stop with a deadline `seconds` from now, or none"""
    def request(self) -> None:
        """Ask every search given this stop to end now"""
    @property
    def requested(self) -> bool:
        """Whether request() was called, whether or not a search has seen it yet"""
    @property
    def stopped(self) -> bool: ...
    @property
    def cause(self) -> Literal["none", "requested", "deadline", "interrupted"]: ...

# Searches: the process's AI data, shared with _tavrin, and analyses.

def kernels() -> Literal["x86-64-v3", "baseline"]:
    """The build of the search's hot code this process runs: "x86-64-v3" or "baseline" (TAVRIN_KERNELS=baseline forces the second)"""

@final
class SearchResult:
    """A search's answer: every move reaching its value, the value, and the positions visited"""
    @property
    def moves(self) -> list[Square]:
        """Every move that reached the value exactly, (col, row), in the order searched; empty for a leaf and for a side without a legal move"""
    @property
    def val(self) -> float:
        """The value, black's view"""
    @property
    def nodes(self) -> int:
        """Positions the search visited, as a decision counts them"""

def search(
    board: Cells, player: Int, depth: Int, alpha: Float, beta: Float, /, stop: Stop | None = None
) -> SearchResult:
    """_tavrin.minimax_moves on the same AI data, run without the interpreter lock; `stop` or a signal ends it early with Stopped or the signal's exception. Returns a SearchResult"""

@final
class TableHold:
    """What a table holds after between_decisions()"""
    @property
    def entries(self) -> int:
        """Entries held now"""
    @property
    def dropped(self) -> int:
        """Entries dropped now to make room"""
    @property
    def refused(self) -> int:
        """New entries refused at the limit since the table was last emptied"""
    @property
    def bytes(self) -> int:
        """Bytes held by the table"""

def between_decisions(more: Int, max_bytes: Int, whole: bool, /) -> TableHold:
    """Between decisions: make room in the AI data's table for `more` entries beyond those it holds, so that no search grows it. With max_bytes (0: no bound), the table never holds more than that: it stops growing at a limit whose last growth fits the bound (with `whole`, it takes that limit at once, its memory coming as it is used, and never grows again), and when the room is not there it keeps its most valuable entries (the deepest, then exact values over bounds) and drops the rest. Returns a TableHold. Nothing changes when the memory for growth is not there"""

@final
class TableEntry:
    """A table's entry for one position"""
    @property
    def value(self) -> float:
        """The stored value, black's view"""
    @property
    def flag(self) -> str:
        """ "E" exact, "L" a lower bound, "U" an upper bound (a file's entry keeps any byte)"""
    @property
    def depth(self) -> int:
        """The depth searched"""
    @property
    def moves(self) -> list[Square]:
        """The best moves stored, (col, row)"""

@final
class Analysis:
    """AI data of its own for one analysis: fresh keys, or those of an AI data file, and an empty table"""
    def __init__(self, *, keys_from: str | bytes | None = None) -> None:
        """keys_from: a path (os.fsencode) whose AI data file gives the keys; fresh keys when no file is there. ValueError for a file that is not an AI data file, OSError when it cannot be read"""
    def search(
        self, board: Cells, player: Int, depth: Int, alpha: Float, beta: Float, /, stop: Stop | None = None
    ) -> SearchResult:
        """search() on this analysis's AI data. Returns a SearchResult"""
    def clear(self) -> None:
        """Empty the table, keeping the keys"""
    def between_decisions(self, more: Int, max_bytes: Int, whole: bool, /) -> TableHold:
        """between_decisions() on this analysis's table"""
    @property
    def entries(self) -> int:
        """Number of entries in the table"""
    def save(self, path: str | bytes, /) -> None:
        """Write the keys and the table as an AI data file at path (os.fsencode), replacing it atomically; OSError when it cannot be written, and then the file is as it was"""
    def load(self, path: str | bytes, /) -> None:
        """Replace the keys and the table by those of the AI data file at path (os.fsencode); ValueError for a file that does not load whole, OSError when it cannot be opened, and then nothing changes"""
    def lookup(self, board: Cells, player: Int, /) -> TableEntry | None:
        """The table's entry for the position with player to move, or None"""

# The exact endgame solver, on a table of its own.

@final
class Solution:
    """An exact solve"""
    @property
    def score(self) -> int:
        """The final disc margin for the side to move, empty squares to the winner; in win/draw/loss mode 1, 0 or -1"""
    @property
    def best(self) -> list[Square]:
        """Every move reaching the score, (col, row); empty when the side must pass or the game is over"""
    @property
    def moves(self) -> dict[Square, int] | None:
        """With all_moves, every legal move's score; else None"""
    @property
    def line(self) -> list[Square | None]:
        """Best play; None for a pass"""
    @property
    def nodes(self) -> int:
        """Positions searched"""
    @property
    def seconds(self) -> float:
        """Seconds the solve took"""

def solve(
    board: Cells, player: Int, wld: bool = False, all_moves: bool = False, stop: Stop | None = None, threads: Int = 1
) -> Solution:
    """Perfect play to the end of the game for player (1 black, 2 white) on board (8 rows of 8 cells: 0 empty, 1 black, 2 white). Returns a Solution (with wld, only the score's sign; nodes of all threads). Runs on threads threads (the answer is the same on any number), without the interpreter lock; a Stop ends it with Stopped."""

@final
class SolveBound:
    """A bounded exact solve"""
    @property
    def score(self) -> int:
        """The margin when strictly inside the window, an upper bound of it at or below alpha, a lower bound at or above beta"""
    @property
    def nodes(self) -> int:
        """Positions searched, of all threads"""
    @property
    def seconds(self) -> float:
        """Seconds the solve took"""

def solve_bound(
    board: Cells, player: Int, alpha: Int, beta: Int, stop: Stop | None = None, threads: Int = 1
) -> SolveBound:
    """The exact solver's fail-soft answer for player on board within the window (alpha, beta) of final disc margins: score is the margin when strictly inside, an upper bound of it at or below alpha, a lower bound at or above beta; with nodes and seconds. (v - 1, v + 1) around an even v proves the margin below, at or above v. Threads and stop as for solve."""

# Decisions.

@final
class Position:
    """A position to decide in: the board and the side to move"""
    def __init__(self, board: Cells, player: Int) -> None:
        """board: 8 rows of 8 cells (0 empty, 1 black, 2 white); player: 1 (black) or 2 (white). ValueError for anything else"""
    @property
    def board(self) -> list[list[int]]:
        """A copy of the board, 8 rows of 8 cells"""
    @property
    def player(self) -> int:
        """The side to move"""

@final
class Limits:
    """How hard one decision searches"""
    def __init__(
        self, *, depth: Int | None = None, seconds: Float | None = None, solve_empties: Int = 16, solve_threads: Int = 1
    ) -> None:
        """depth: the deepest midgame search, 1 to 60 (None: 60), cut to the empty squares; seconds: the decision's budget, deepening 1, 2, ... until it ends (None: straight to depth); solve_empties: solve exactly at most this many empty squares (0: never); solve_threads: the threads of the exact solve, 1 to MAX_SOLVE_THREADS (the same answer on any number)"""
    @property
    def depth(self) -> int:
        """The deepest midgame search"""
    @property
    def seconds(self) -> float | None:
        """The decision's budget, or None"""
    @property
    def solve_empties(self) -> int:
        """Solve exactly at most this many empties"""
    @property
    def solve_threads(self) -> int:
        """The threads of the exact solve"""
    @property
    def solve_up_to(self) -> int:
        """The most empty squares solved exactly: solve_empties, and with a budget of more than a solve of that many costs (on solve_threads, SOLVE_SPEEDUP times faster), one more for each time the budget covers a further one"""
    @property
    def wld_up_to(self) -> int:
        """The most empty squares solved win/draw/loss (beyond solve_up_to, with a budget only): solve_up_to's model with a solve WLD_SAVING times cheaper; solve_up_to without a budget"""

@final
class Info:
    """What a decision reports after each finished depth and each solve"""
    def __init__(
        self,
        depth: Int,
        nodes: Int,
        value: Float,
        line: Iterable[Square | None],
        seconds: Float,
        exact: bool = False,
        outcome: Int | None = None,
    ) -> None:
        """A report made by the Python layer: line of (col, row) squares, None for a pass; ValueError for a square off the board or an outcome other than 1, 0, -1 and None"""
    @property
    def depth(self) -> int:
        """The depth finished (the empty squares when exact)"""
    @property
    def nodes(self) -> int:
        """Positions searched so far in this decision"""
    @property
    def value(self) -> float:
        """The value, black's view"""
    @property
    def line(self) -> list[Square | None]:
        """The expected line, starting with the best move, (col, row); None for a pass"""
    @property
    def seconds(self) -> float:
        """Seconds of the decision so far"""
    @property
    def exact(self) -> bool:
        """A solved position: the value is a finished game's"""
    @property
    def outcome(self) -> int | None:
        """The result under perfect play when a win/draw/loss solve found it, black's view: 1 black wins, 0 a draw, -1 white wins; else None. The value stays the midgame search's"""

@final
class Decision:
    """What the engine chose in one position"""
    def __init__(
        self,
        move: Square | None,
        moves: Iterable[Square],
        listed: Iterable[Square],
        value: Float | None,
        depth: Int,
        seconds: Float,
        exact: bool = False,
        estimate: Any = None,
        outcome: Int | None = None,
    ) -> None:
        """A decision made by the Python layer: a pass is Decision(None, [], [], None, 0, 0.0)"""
    @property
    def move(self) -> Square | None:
        """The move chosen, (col, row); None: pass"""
    @property
    def moves(self) -> list[Square]:
        """Every move that reaches the value, in the search's order"""
    @property
    def listed(self) -> list[Square]:
        """The moves the search listed"""
    @property
    def value(self) -> float | None:
        """The value, black's view; None for a pass"""
    @property
    def depth(self) -> int:
        """The depth of the last finished iteration; the empty squares when exact"""
    @property
    def seconds(self) -> float:
        """Seconds spent, the elapsed part of the budget included"""
    @property
    def exact(self) -> bool:
        """A solved position: the value is a finished game's under perfect play"""
    @property
    def nodes(self) -> int:
        """Positions searched"""
    @property
    def estimate(self) -> Any:
        """The value as a player reads it, or None"""
    @property
    def outcome(self) -> int | None:
        """The result under perfect play when a win/draw/loss solve found it, black's view: 1 black wins, 0 a draw, -1 white wins; else None. `moves` are then the winning (else drawing) ones, the midgame search's best among them, `value` and `depth` that search's"""

def go(
    position: Position,
    limits: Limits,
    *,
    elapsed: Float = 0.0,
    choose: Callable[[list[Square]], Square] | None = None,
    appraise: Callable[[Decision], object] | None = None,
    observer: Callable[[Info], object] | None = None,
    stop: Stop | None = None,
) -> Decision:
    """One decision for the side to move, which must have a legal move (ValueError otherwise): solved exactly when the empty squares are at most limits.solve_up_to (with a budget, within half of what is left), else searched on the learnt table to limits.depth, or with a budget at depth 1, 2, ... until it ends, the depth in progress abandoned; the moves the search lists are confirmed one by one. With a budget, up to limits.wld_up_to empty squares a win/draw/loss solve (within half of what is left) first keeps the search to the winning (else drawing) moves, and the decision's outcome says the result. `elapsed`: seconds of the budget already gone. `choose(moves)` picks the move among the equally best (the first when None); `appraise(decision)` gives its estimate. `observer(info)` is called with an Info after each finished depth and each finished solve. Runs without the interpreter lock, taking it only for those calls; `stop` (a Stop) ends it with the last finished depth's answer, a signal with its exception"""

# The AI data file of the game program, on the process's AI data.

@final
class LoadOutcome:
    """What a load of the AI data file did"""
    @property
    def loaded(self) -> bool:
        """The file's keys and entries are in the table"""
    @property
    def existed(self) -> bool:
        """There was a file to read"""
    @property
    def created(self) -> bool:
        """None was there, and an empty one with this run's fresh keys was made"""
    @property
    def fault(self) -> str | None:
        """Why the file did not load, or None"""
    @property
    def kept_as(self) -> bytes | None:
        """Where a damaged file was kept, or None"""
    @property
    def entries(self) -> int:
        """Entries in the table afterwards"""

@final
class SaveOutcome:
    """What a save of the AI data file did"""
    @property
    def ok(self) -> bool:
        """The save succeeded"""
    @property
    def written(self) -> bool:
        """A file was written"""
    @property
    def entries(self) -> int:
        """Entries written to the file"""
    @property
    def dropped(self) -> int:
        """Entries left out by the size limit"""
    @property
    def merged_in(self) -> int:
        """Entries taken from the file into the table (new keys, or deeper)"""
    @property
    def file_bytes(self) -> int:
        """Bytes of the file written"""
    @property
    def temporaries_removed(self) -> int:
        """Temporary files of interrupted saves removed"""
    @property
    def kept_as(self) -> bytes | None:
        """Where a faulty file found under the lock was kept, or None"""
    @property
    def reason(self) -> str | None:
        """Why the save failed (one line, without the path), or None"""

def load_ai_data(path: bytes, saves: bool, stop: Stop | None = None) -> LoadOutcome:
    """Load the AI data file into the process's AI data as _tavrin.init does, or start afresh; with `saves`, keep a damaged file as PATH.damaged-YYYYMMDD-HHMMSS and create a missing one. Returns a LoadOutcome. `stop` (a Stop), or a signal, ends it early with Stopped or the signal's exception, and the AI data is then fresh keys and an empty table"""

def lock_ai_data(path: bytes) -> int:
    """Take the lock that a save of the AI data file at path takes (waiting for a save in progress) and return its descriptor: the lock is held until it is closed. OSError when it cannot be taken"""

def save_ai_data(path: bytes, limit_bytes: Int, lock_held: bool = False) -> SaveOutcome:
    """Save the process's AI data under the file's lock: merge what the file holds now (deeper entries win, then exact over bounds), keep it within limit_bytes (0: no limit), replace it by rename and never in place. Raises nothing for a failed save: returns a SaveOutcome. `lock_held`: the caller holds the lock (lock_ai_data), which the save then does not take"""

# The AI data file tools of `tavrin data`. Every parameter is positional only. Each runs
# without the interpreter lock, and a signal (Ctrl-C, SIGTERM) ends it with its handler's
# exception, every file as it was.

class FormatError(ValueError):
    """A file that is not a valid AI data file: args are (message, path)."""

@final
class FileInfo:
    """What an AI data file holds (tavrin.ai_file.info): its size, whether its keys are drawn
    (all zero: every position shares key 0), its records and its entries (a later record of a
    key replaces an earlier one), the entries by depth, by flag byte (ord('E') exact, ord('L')
    lower, ord('U') upper bound) and by number of stored moves, and those the game ignores
    (`invalid`: a value that is NaN or infinite, `invalid_values`, or a move off the board,
    `moves_off_board`).

    >>> import pathlib, tempfile, tavrin
    >>> from tavrin.ai_file import info
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "ai.bin"
    >>> with tavrin.Engine(path) as engine:
    ...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=3, solve=0))
    >>> found = info(path)
    >>> found.keys_drawn, found.entries == sum(found.by_depth.values()), found.invalid
    (True, True, 0)
    """
    @property
    def file_bytes(self) -> int:
        """The file's size"""
    @property
    def keys_drawn(self) -> bool:
        """Its keys were drawn (not all zero)"""
    @property
    def records(self) -> int:
        """Records in the file"""
    @property
    def entries(self) -> int:
        """Entries a load would keep: the last record of each key"""
    @property
    def by_depth(self) -> dict[int, int]:
        """Entries by depth"""
    @property
    def by_flag(self) -> dict[int, int]:
        """Entries by flag byte (only those present): ord('E') exact, ord('L') lower, ord('U') upper bound"""
    @property
    def by_move_count(self) -> dict[int, int]:
        """Entries by number of stored moves (only those present)"""
    @property
    def invalid_values(self) -> int:
        """Entries whose value is NaN or infinite"""
    @property
    def moves_off_board(self) -> int:
        """Entries with a move off the board"""
    @property
    def invalid(self) -> int:
        """Entries with either fault, which the game program ignores"""

@final
class PruneReport:
    """What tavrin.ai_file.prune did: records and entries before, entries after, the file's
    bytes before and after, whether it was `rewritten` (False: nothing to drop), and the depth
    whose entries were `split_depth`, partly kept (exact values first, then in file order), or
    None.

    >>> import pathlib, tempfile, tavrin
    >>> from tavrin.ai_file import prune
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "ai.bin"
    >>> with tavrin.Engine(path) as engine:
    ...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=3, solve=0))
    >>> report = prune(path, max_entries=1)
    >>> report.rewritten, report.entries_after, report.bytes_after < report.bytes_before
    (True, 1, True)
    """
    @property
    def records_before(self) -> int:
        """Records before"""
    @property
    def entries_before(self) -> int:
        """Entries before"""
    @property
    def entries_after(self) -> int:
        """Entries kept"""
    @property
    def bytes_before(self) -> int:
        """The file's size before"""
    @property
    def bytes_after(self) -> int:
        """The file's size after"""
    @property
    def rewritten(self) -> bool:
        """The file was rewritten"""
    @property
    def split_depth(self) -> int | None:
        """The depth whose entries max_entries split (exact values kept first), or None"""

@final
class MergeReport:
    """What tavrin.ai_file.merge did: the records read, the entries and bytes written, the inputs
    (by their index) under other keys than the first's, whether what OUT held went in first
    (`merged_out`), and whether anything was `written` (False: inputs under other keys and no
    force).

    >>> import pathlib, tempfile, tavrin
    >>> from tavrin.ai_file import merge
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> with tavrin.Engine(folder / "a.bin") as engine:
    ...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=3, solve=0))
    >>> report = merge(folder / "b.bin", [folder / "a.bin"])
    >>> report.written, report.other_keys, report.merged_out
    (True, [], False)
    """
    @property
    def records_in(self) -> int:
        """Records read"""
    @property
    def entries_out(self) -> int:
        """Entries written"""
    @property
    def bytes_out(self) -> int:
        """Bytes written"""
    @property
    def other_keys(self) -> list[int]:
        """Indices of the inputs under other keys than the first's"""
    @property
    def merged_out(self) -> bool:
        """What OUT held went in first"""
    @property
    def written(self) -> bool:
        """The file was written (False: inputs under other keys and no force)"""

def info(path: bytes, /) -> FileInfo:
    """Entry count, size, keys and the spread of a file's entries"""

def prune(path: bytes, min_depth: int | None, max_entries: int | None, drop_invalid: bool, /) -> PruneReport:
    """Keep the deepest entries of a file (and, with drop_invalid, only sound ones), rewriting it in place under its lock"""

def merge(out: bytes, inputs: list[bytes], force: bool, /) -> MergeReport:
    """Write one file of the entries of several under its lock, the deeper entry of a key winning, then exact over bounds, then the later file; what OUT holds goes in first when it is none of them (merged_out); inputs under other keys refuse it (written False) unless force"""

def new(out: bytes, keys_from: bytes, /) -> int:
    """Write a new file of no entries under the keys of another"""
