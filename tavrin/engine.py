"""The game program's use of the _tavrin engine: its AI data file and its decisions."""

import math
import os
import random
import sys
import time
from pathlib import Path

import _tavrin

from .notation import square_name
from .rules import Board, Square, legal_moves

AI_DATA_NAME = "ai_data.bin"


def default_ai_data_path() -> Path:
    """$XDG_DATA_HOME/tavrin/ai_data.bin, or ~/.local/share/tavrin/ai_data.bin.

    A relative or empty XDG_DATA_HOME is ignored, as the XDG base directory rules ask."""
    base = os.environ.get("XDG_DATA_HOME", "")
    root = Path(base) if os.path.isabs(base) else Path.home() / ".local" / "share"
    return root / "tavrin" / AI_DATA_NAME


def load_ai_data(path: Path) -> None:
    # The engine falls back to fresh keys and an empty table on any file it
    # cannot read, a missing one included, and says nothing: that is a first run.
    _tavrin.init(os.fsencode(path))


def open_ai_data(path: Path) -> None:
    """Load the AI data for a run that saves it, after making its directory.

    The engine's save reports nothing, so a place it cannot write to is
    found out here, once, and told to the user; the run goes on without it."""
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.is_dir():
            raise IsADirectoryError(f"{path} is a directory")
        if not os.access(path.parent, os.W_OK) or (path.exists() and not os.access(path, os.W_OK)):
            raise PermissionError(f"{path} is not writable")
    except OSError as err:
        print(f"tavrin: warning: the AI data will not be saved: {err}", file=sys.stderr)
    load_ai_data(path)


def save_ai_data(path: Path) -> None:
    _tavrin.save(os.fsencode(path))


class EngineError(RuntimeError):
    """The engine answered with no legal move for a side that has one."""


def best_moves(board: Board, player: int, depth: int) -> tuple[list[Square], float]:
    """Every equally best move the engine finds, in its order, and their value (black's view)."""
    result = _tavrin.minimax_moves(board, player, depth, -math.inf, math.inf)
    return result["moves"], result["val"]


def choose_move(board: Board, player: int, depth: int, rng: random.Random) -> tuple[Square, float, float]:
    """One of the engine's equally best moves, picked with `rng`, its value and the seconds spent.

    The caller sees to it that `player` has a legal move."""
    started = time.perf_counter()
    moves, value = best_moves(board, player, depth)
    spent = time.perf_counter() - started
    legal = set(legal_moves(board, player))
    # An answer from the learnt table names moves of whatever position shared
    # the key; only moves legal here are played.
    candidates = [m for m in moves if m in legal]
    if not candidates:
        named = " ".join(square_name(m) for m in moves) or "none"
        raise EngineError(f"the engine answered moves {named}, none of them legal here")
    return rng.choice(candidates), value, spent
