"""Game program around the _tavrin search engine: play, self-play and analysis of Reversi positions.

For programs, the package offers a small typed layer (modelled on python-chess):
a Board with push/pop/copy/outcome, an Engine whose play(board, limit),
analyse(board, limit) and solve(board) never change the board and whose on_info
hears each finished depth, scores that carry their point of view, game records
(read_games, write_games, Game) in GGF and WTHOR, and, in tavrin.nboard,
popen_engine(command), which drives any NBoard engine with the same calls.

>>> import tavrin
>>> board = tavrin.Board()
>>> result = tavrin.Engine(seed=1).play(board, tavrin.Limit(depth=2))
>>> board.push(result.move)
>>> len(board.move_stack), board.turn == tavrin.WHITE
(1, True)
"""

from importlib.metadata import PackageNotFoundError, version

from ._core import Stopped
from .board import Board, IllegalMove, Outcome, parse_square, square_name
from .limits import Info, Limit, PlayResult, Solution
from .public_engine import Engine
from .records import Game, append_games, read_games, write_games
from .rules import BLACK, EMPTY, WHITE
from .score import Score

__all__ = [
    "BLACK",
    "EMPTY",
    "WHITE",
    "Board",
    "Engine",
    "Game",
    "IllegalMove",
    "Info",
    "Limit",
    "Outcome",
    "PlayResult",
    "Score",
    "Solution",
    "Stopped",
    "__version__",
    "append_games",
    "parse_square",
    "read_games",
    "square_name",
    "write_games",
]

# The submodules that programs, and the commands of tavrin.commands, may import; every other
# submodule is the package's own and may change.  tavrin.nboard drives NBoard engines;
# tavrin.ai_file looks into, prunes and merges AI data files and reads their opening book;
# tavrin.cluster splits an exact solve over a Dask cluster; tavrin.game_review reviews a whole
# game's moves against the best ones; tavrin.learning searches game collections into an AI data
# file, locally or on a Dask cluster; tavrin.protocol reads and writes the NBoard protocol's
# moves and values; tavrin.webpage serves the web page for playing and analysing;
# tavrin.notation and tavrin.values write squares, moves, sides and results as the commands
# print them; tavrin.options, tavrin.signals and tavrin.extras are the command line's shared
# options, its exits on Ctrl-C and SIGTERM, and the optional extras, for programs that build
# a command line like tavrin's.
PUBLIC_MODULES = (
    "tavrin.ai_file",
    "tavrin.cluster",
    "tavrin.extras",
    "tavrin.game_review",
    "tavrin.learning",
    "tavrin.nboard",
    "tavrin.notation",
    "tavrin.options",
    "tavrin.protocol",
    "tavrin.signals",
    "tavrin.values",
    "tavrin.webpage",
)

try:
    __version__ = version("tavrin")
except PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"
