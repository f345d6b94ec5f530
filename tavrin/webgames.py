"""The games that the web page plays, held by the server by id (what the page is shown of them is
tavrin.webview's).

The page sends moves and commands; every rule is applied here, through
`Game`, so the page never decides what is legal.  Engine calls run one at a
time, since the engine's table is process-wide: a second call waiting behind
the first would only hang its request, so it is refused at once (Busy), and
so is any change to a game while the engine thinks about it.  A search in
progress ends early on `stop`, with the answer of its last finished depth.

Saving the AI data reads the whole table, so it runs only while no search
does: under the same lock as the searches, deferred to the end of the search
in progress when one runs."""

import os
import resource
import secrets
import threading
import time
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from .depth_reports import Solved, report_depths
from .engine import Engine, Stopped
from .estimate import Estimate, exact, format_estimate, searched
from .game import Game, IllegalMove
from .ggf import GGFError, format_game, parse_games, record_tags
from .notation import Move, format_position, move_name, parse_move, parse_moves, parse_position, side_name
from .review import DEFAULT_THRESHOLD, MoveReview, review_game
from .rules import BLACK, WHITE, Board, Square, legal_moves
from .strength import Strength
from .webview import game_view, played_line, result_text, whole_line

# A browser tab that is reloaded starts a new game; the oldest games go first.
MAX_GAMES = 100
MAX_SECONDS = 300.0
MIN_SECONDS = 0.01
# The deepest search a server allows unless told otherwise: depth 20 from the middle game
# already takes minutes, and the page's request holds the engine for all games meanwhile.
DEFAULT_MAX_DEPTH = 20
# Between two stop requests while waiting for the search in progress to end: a stop that
# reaches an engine just before its search starts may be missed by it.
STOP_RETRY_SECONDS = 0.05
ENGINE_SIDES = {"black": BLACK, "white": WHITE, "none": None}


class BadRequest(ValueError):
    """A request that names something wrong; nothing was changed (HTTP 400)."""


class UnknownGame(KeyError):
    """No game with that id (HTTP 404)."""

    def __str__(self) -> str:
        return str(self.args[0])


class Busy(RuntimeError):
    """The engine is thinking; the request was refused and changed nothing (HTTP 409)."""


def resident_bytes() -> int:
    """The memory the process holds in RAM now; its peak where /proc is missing."""
    try:
        with open("/proc/self/statm", "rb") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


@dataclass
class WebGame:
    """A game and what the page was told about it: the engine's side, the analysis of its
    moves (by the position before the move and the move, at `analysis_depth`), the hints of
    the position on the board, and the engine's last answer."""

    id: str
    game: Game
    engine: int | None
    # This game's own engine on the server's table: its strength and time costs.
    searcher: Engine = field(default_factory=Engine)
    analysis: dict[tuple[str, Move], MoveReview] = field(default_factory=dict)
    analysis_depth: int | None = None
    hints: list[tuple[Square, Estimate]] | None = None
    answer: dict[str, Any] | None = None
    messages: list[str] = field(default_factory=list)
    thinking: bool = False
    # Set by a stop: ends a whole-game analysis between two of its searches too.
    stopping: bool = False
    # While the engine thinks: the position searched and when it began, and what its last
    # finished depth (or exact solve) found, which the page polls.
    searched: tuple[Board, int, float] | None = None
    progress: dict[str, Any] | None = None


class Games:
    """The games by id, and the one engine that they share: each game searches through a
    session of `engine`, one at a time, at most `max_depth` deep.  The engine's memory bound
    (Engine.max_memory) holds between searches.

    `on_finished` runs after a move ends a game, with no search running (the server saves
    the AI data there)."""

    def __init__(
        self,
        on_finished: Callable[[], None] = lambda: None,
        engine: Engine | None = None,
        max_depth: int = DEFAULT_MAX_DEPTH,
    ) -> None:
        self._games: OrderedDict[str, WebGame] = OrderedDict()
        # Held by the one search that runs at a time (and by a save). Lock order: _searching before _state.
        self._state = threading.Lock()
        self._searching = threading.Lock()
        self._on_finished = on_finished
        self._finished_unsaved = False
        self._searcher = engine if engine is not None else Engine()
        self.max_depth = max_depth

    # Finding and making games.
    def _get(self, game_id: str) -> WebGame:
        web = self._games.get(game_id)
        if web is None:
            raise UnknownGame(f"no game {game_id!r}: start a new game (games are kept while the server runs)")
        self._games.move_to_end(game_id)
        return web

    def create(self, request: dict[str, Any]) -> dict[str, Any]:
        """A new game: from the start, a `position` line, or a `record` (GGF or a move list);
        `engine` names the engine's side (black, white or none)."""
        engine = _engine_side(request.get("engine", "white"))
        game, messages = _new_game(request)
        with self._state:
            game_id = secrets.token_hex(6)
            web = WebGame(game_id, game, engine, self._searcher.session(), messages=messages)
            report_depths(
                web.searcher,
                lambda depth, result: self._depth_done(web, depth, result),
                lambda solved_empties, solution: self._solve_done(web, solved_empties, solution),
            )
            self._settle(web)
            self._games[game_id] = web
            while len(self._games) > MAX_GAMES:
                self._games.popitem(last=False)
            return self._view(web)

    def view(self, game_id: str) -> dict[str, Any]:
        with self._state:
            return self._view(self._get(game_id))

    def ggf(self, game_id: str) -> str:
        """The whole line of the game, moves undone included, as one GGF record."""
        with self._state:
            web = self._get(game_id)
            names = {BLACK: "human", WHITE: "human"}
            if web.engine is not None:
                names[web.engine] = "tavrin"
            return format_game(whole_line(web.game), record_tags(names[BLACK], names[WHITE])) + "\n"

    # Changing a game.
    def _changing(self, game_id: str) -> WebGame:
        web = self._get(game_id)
        if web.thinking:
            raise Busy("the engine is thinking about this game: wait for its move")
        return web

    def play(self, game_id: str, request: dict[str, Any]) -> dict[str, Any]:
        move = _move(request.get("move"))
        with self._state:
            web = self._changing(game_id)
            try:
                web.game.play(move)
            except IllegalMove as err:
                raise BadRequest(str(err)) from None
            web.answer = None
            web.messages = []
            self._moved(web)
            view = self._view(web)
        if self._finished_unsaved and self._searching.acquire(blocking=False):
            self._release_search()
        return view

    def go_to(self, game_id: str, request: dict[str, Any]) -> dict[str, Any]:
        """To the position after `ply` moves of the game's line (0 is its start)."""
        with self._state:
            web = self._changing(game_id)
            total = len(played_line(web.game))
            count = request.get("ply")
            if type(count) is not int or not 0 <= count <= total:
                raise BadRequest(f"'ply' must be a whole number from 0 to {total}; got {count!r}")
            web.game.go_to(count)
            web.hints = None
            web.answer = None
            web.messages = []
            self._settle(web)
            return self._view(web)

    def _moved(self, web: WebGame) -> None:
        web.hints = None
        self._settle(web)
        if web.game.over():
            web.messages.append(result_text(web.game.board))
            self._finished_unsaved = True

    def _settle(self, web: WebGame) -> None:
        """A side without a legal move passes, so the page never waits on a position where
        nothing can be done: a recorded pass is replayed, a new one is played."""
        game = web.game
        while game.must_pass():
            passer = side_name(game.player)
            if game.can_redo():
                game.redo()
            else:
                game.auto_pass()
            web.messages.append(f"{passer.capitalize()} has no legal move and passes.")

    # The engine.
    def _think(self, game_id: str) -> tuple[WebGame, Game]:
        if not self._searching.acquire(blocking=False):
            raise Busy("the engine is thinking: wait for its answer")
        try:
            with self._state:
                web = self._changing(game_id)
                if web.game.over():
                    raise BadRequest("the game is over")
                web.thinking = True
                web.stopping = False
                web.searched = ([row[:] for row in web.game.board], web.game.player, time.perf_counter())
                web.progress = None
                return web, web.game.copy()
        except BaseException:
            self._release_search()
            raise

    def _release_search(self) -> None:
        """Gives up the search lock, first saving for the games finished while it was held.
        A game that ends just as the lock goes is saved for by whichever thread then takes it."""
        while True:
            try:
                if self._finished_unsaved:
                    self._finished_unsaved = False
                    self._on_finished()
            finally:
                self._searching.release()
            if not self._finished_unsaved or not self._searching.acquire(blocking=False):
                return

    def _done(self, web: WebGame) -> None:
        with self._state:
            web.thinking = False
            web.searched = web.progress = None
        self._release_search()

    # What the page sees while the engine thinks (on the searching thread).
    def _depth_done(self, web: WebGame, depth: int, result: Any) -> None:
        """A finished depth: a move's search answers (moves, listed, value), move values
        [(square, estimate), ...] best first."""
        with self._state:
            if web.searched is None:
                return
            board, player, began = web.searched
            if isinstance(result, tuple):
                moves, _, value = result
                best, estimate = (moves[0] if moves else None), searched(value, board, player, depth)
            elif result:
                best, estimate = result[0]
            else:
                return
            web.progress = {
                "depth": depth,
                "line": [move_name(best)],
                "value": format_estimate(estimate),
                "nodes": None,
                "exact": False,
                "seconds": round(time.perf_counter() - began, 3),
            }

    def _solve_done(self, web: WebGame, solved_empties: int, solution: Solved) -> None:
        with self._state:
            if web.searched is None:
                return
            web.progress = {
                "depth": solved_empties,
                "line": [move_name(m) for m in solution.line],
                "value": format_estimate(exact(solution.margin)),
                "nodes": solution.nodes,
                "exact": True,
                "seconds": round(time.perf_counter() - web.searched[2], 3),
            }

    def stop(self, game_id: str, request: dict[str, Any]) -> dict[str, Any]:
        """Ends the engine's search for this game, if one runs: its request then answers with
        what the last finished depth found."""
        with self._state:
            web = self._get(game_id)
            if web.thinking:
                web.stopping = True
                web.searcher.stop()
            return self._view(web)

    def quiet(self, timeout: float) -> bool:
        """For the server's end: stops every search, and once none runs holds the engine so
        that no other starts, and answers True; False when the search in progress did not end
        within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            with self._state:
                for web in self._games.values():
                    if web.thinking:
                        web.searcher.stop()
            left = deadline - time.monotonic()
            if self._searching.acquire(timeout=max(0.0, min(left, STOP_RETRY_SECONDS))):
                return True
            if left <= 0:
                return False

    def engine_move(self, game_id: str, request: dict[str, Any]) -> dict[str, Any]:
        """The engine plays for the side to move, to a `depth` or within `seconds` (then at
        most as deep as the server allows)."""
        depth, seconds = self._depth(request.get("depth")), _seconds(request.get("seconds"))
        web, game = self._think(game_id)
        try:
            web.searcher.strength = Strength(self.max_depth if seconds else depth, seconds)
            decision = web.searcher.move(game)
            estimate = decision.estimate
            assert decision.move is not None and estimate is not None
            with self._state:
                ply = web.game.play(decision.move, estimate.discs, decision.seconds, estimate.exact, decision.depth)
                web.messages = []
                web.answer = {
                    "side": side_name(ply.player),
                    "move": move_name(decision.move),
                    "value": format_estimate(estimate),
                    "seconds": round(decision.seconds, 3),
                    "depth": decision.depth,
                    "best": [move_name(m) for m in decision.moves],
                }
                self._moved(web)
        finally:
            self._done(web)
        # Apart from the answer: a search that starts meanwhile waits for the table, not the page.
        threading.Thread(target=web.searcher.between_decisions, name="between-decisions", daemon=True).start()
        with self._state:
            return self._view(web)

    def hint(self, game_id: str, request: dict[str, Any]) -> dict[str, Any]:
        """Every legal move's value at `depth`, written on the board's squares: the values that
        the analysis of the game gives at that depth."""
        depth = self._depth(request.get("depth"))
        web, game = self._think(game_id)
        board, player = game.board, game.player
        try:
            values = web.searcher.move_values(board, player, depth).values if legal_moves(board, player) else []
            with self._state:
                web.hints = values
        finally:
            self._done(web)
        with self._state:
            return self._view(web)

    def analyse(self, game_id: str, request: dict[str, Any]) -> dict[str, Any]:
        """Every move of the game's line (those undone included) against the best move of its
        position, all at one `depth`: the graph's values and the mistakes.  Moves analysed
        before at that depth are not searched again.  A stop ends it with the moves done."""
        depth = self._depth(request.get("depth"))
        threshold = request.get("threshold", DEFAULT_THRESHOLD)
        if type(threshold) not in (int, float) or not 0 <= threshold < float("inf"):
            raise BadRequest(f"'threshold' must be a number of discs, 0 or more; got {threshold!r}")
        web, game = self._think(game_id)
        try:
            whole = whole_line(game)
            with self._state:
                if web.analysis_depth != depth:
                    web.analysis, web.analysis_depth = {}, depth
                known = dict(web.analysis)
            todo, done = _unreviewed(whole, known)
            found: list[MoveReview] = []

            def reviewed(review: MoveReview) -> None:
                found.append(review)
                if web.stopping:
                    raise Stopped("requested")

            try:
                if todo.plies:
                    review_game(todo, float(threshold), depth, web.searcher.solve_empties, 1, reviewed)
                stopped = False
            except Stopped:
                stopped = True
            positions = todo.positions()
            with self._state:
                for review in found:
                    board, player = positions[review.number - 1]
                    web.analysis[(format_position(board, player), review.move)] = review
                web.messages = (
                    [
                        f"Analysis stopped after {len(done) + len(found)} of "
                        f"{sum(p.move is not None for p in whole.plies)} moves."
                    ]
                    if stopped
                    else []
                )
        finally:
            self._done(web)
        with self._state:
            return self._view(web)

    def _depth(self, value: object) -> int:
        if type(value) is not int or not 1 <= value <= self.max_depth:
            raise BadRequest(
                f"'depth' must be a whole number from 1 to {self.max_depth} "
                f"(the most this server allows); got {value!r}"
            )
        return value

    # What the page is shown.
    def _view(self, web: WebGame) -> dict[str, Any]:
        return game_view(web)


def _engine_side(text: object) -> int | None:
    if not isinstance(text, str) or text not in ENGINE_SIDES:
        raise BadRequest(f"'engine' must be black, white or none; got {text!r}")
    return ENGINE_SIDES[text]


def _move(text: object) -> Move:
    if not isinstance(text, str):
        raise BadRequest(f"'move' must be a square such as f5, or pa for a pass; got {text!r}")
    try:
        return parse_move(text)
    except ValueError as err:
        raise BadRequest(str(err)) from None


def _seconds(value: object) -> float | None:
    if value is None:
        return None
    if type(value) not in (int, float) or not MIN_SECONDS <= value <= MAX_SECONDS:  # type: ignore[operator]
        raise BadRequest(f"'seconds' must be a number from {MIN_SECONDS} to {MAX_SECONDS:g}, or null; got {value!r}")
    return float(value)  # type: ignore[arg-type]


def _new_game(request: dict[str, Any]) -> tuple[Game, list[str]]:
    position, record = request.get("position"), request.get("record")
    for name, value in (("position", position), ("record", record)):
        if value is not None and not isinstance(value, str):
            raise BadRequest(f"'{name}' must be text; got {type(value).__name__}")
    if position is not None and record is not None:
        raise BadRequest("give a position or a record, not both")
    if position is not None:
        try:
            board, player = parse_position(position)
        except ValueError as err:
            raise BadRequest(f"bad position: {err}") from None
        return Game(board, player), []
    if record is None or not record.strip():
        return Game(), []
    if "(;" in record:
        try:
            games = parse_games(record)
        except GGFError as err:
            raise BadRequest(f"bad GGF record: {err}") from None
        extra = [f"The text holds {len(games)} games; the first one is loaded."] if len(games) > 1 else []
        return games[0].game, extra
    try:
        return Game.from_moves(parse_moves(record)), []
    except (ValueError, IllegalMove) as err:
        raise BadRequest(f"bad move list: {err}") from None


def _unreviewed(whole: Game, known: dict[tuple[str, Move], MoveReview]) -> tuple[Game, list[MoveReview]]:
    """The line from its start with its moves, and the reviews already known for its moves.

    The game returned holds every ply; review_game then skips nothing, but a move already
    known is cheap only if it is not searched again, so the known prefix is dropped: the game
    returned starts after the last move of the leading run of known moves."""
    positions = whole.positions()
    done: list[MoveReview] = []
    start = 0
    for k, ply in enumerate(whole.plies):
        if ply.move is None:
            continue
        board, player = positions[k]
        review = known.get((format_position(board, player), ply.move))
        if review is None:
            break
        done.append(review)
        start = k + 1
    board, player = positions[start]
    rest = Game(board, player)
    for ply in whole.plies[start:]:
        rest.play(ply.move)
    return rest, done
