"""`tavrin selfplay`: the engine against itself."""

import random
import statistics
import sys
from dataclasses import dataclass, field
from pathlib import Path

from .display import draw_board, result_line
from .engine import choose_move, open_ai_data, save_ai_data
from .notation import square_name
from .rules import BLACK, WHITE, Board, legal_moves, opponent, play, score, start_board

PASS = "pass"
_NAMES = {BLACK: "black", WHITE: "white"}


@dataclass
class Game:
    board: Board = field(default_factory=start_board)
    record: list[str] = field(default_factory=list)
    seconds: list[float] = field(default_factory=list)


def play_game(depth: int, rng: random.Random, show: bool = False) -> Game:
    game = Game()
    player = BLACK
    while True:
        if not legal_moves(game.board, player):
            if not legal_moves(game.board, opponent(player)):
                return game
            game.record.append(PASS)
            if show:
                print(f"{_NAMES[player]} passes")
            player = opponent(player)
            continue
        square, value, spent = choose_move(game.board, player, depth, rng)
        play(game.board, player, square)
        game.record.append(square_name(square))
        game.seconds.append(spent)
        if show:
            print(f"{len(game.record)}. {_NAMES[player]} plays {square_name(square)}, value {value!r}")
            print(draw_board(game.board))
        player = opponent(player)


def _timing(seconds: list[float]) -> str:
    mean = statistics.fmean(seconds) * 1000
    return f"mean {mean:.2f} ms, longest {max(seconds) * 1000:.2f} ms over {len(seconds)} decisions"


class _Progress:
    """A bar on standard error, drawn only for a terminal, so piped output stays plain."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.done = 0
        self.shown = total > 1 and sys.stderr.isatty()

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()

    def advance(self) -> None:
        self.done += 1
        self.draw()

    def draw(self) -> None:
        if self.shown:
            width = 30
            filled = width * self.done // self.total
            sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} games")
            sys.stderr.flush()


def run_selfplay(depth: int, games: int, seed: int, ai_data: Path, show: bool = False) -> int:
    rng = random.Random(seed)
    open_ai_data(ai_data)
    print(f"Self-play: {games} game{'s' * (games != 1)} at depth {depth}, seed {seed}")
    progress = _Progress(games)
    progress.draw()
    wins = {"black": 0, "white": 0, "draw": 0}
    all_seconds: list[float] = []
    for number in range(1, games + 1):
        try:
            game = play_game(depth, rng, show)
        finally:
            # Also when the run is interrupted: what the searches learnt is kept.
            save_ai_data(ai_data)
        black, white = score(game.board)
        wins["black" if black > white else "white" if white > black else "draw"] += 1
        all_seconds += game.seconds
        progress.clear()
        print()
        print(f"Game {number}")
        print("Moves: " + " ".join(game.record))
        if games == 1:
            print(draw_board(game.board))
        print(result_line(game.board))
        print("Time per decision: " + _timing(game.seconds))
        sys.stdout.flush()
        progress.advance()
    progress.clear()
    if games > 1:
        print()
        print(f"Black won {wins['black']}, white won {wins['white']}, drawn {wins['draw']}")
        print("Time per decision: " + _timing(all_seconds))
    return 0
