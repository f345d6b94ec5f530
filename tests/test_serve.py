"""`tavrin serve` over HTTP: games by id, the engine one call at a time and stopped on request,
refusals that change nothing, slow clients that hold up nobody, the limits of the server, and
the AI data saved at the end of a game and on SIGTERM and SIGINT."""

import argparse
import http.client
import io
import json
import logging
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import wsgiref.util
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import urlsplit

import pytest

from tavrin import _core, calibration, cli, options, review, webgames, webpage
from tavrin import web_server as serve
from tavrin.engine import Engine
from tavrin.ggf import parse_game
from tavrin.notation import format_moves, parse_moves, parse_position, parse_square, square_name
from tavrin.rules import BLACK, WHITE, legal_moves, opponent, play, score, start_board

import minimax_reference
from served import Client, Served

# Along these moves white, then black, must pass (see test_commands): the game ends after a1.
ENDGAME = "-XXXXXX--OOOOOXOO--XXXXOOOOXXXXOOOOXXXXOOOOOOXXX-XXXXOXXXXXXXXXX X"
ENDGAME_MOVES = ["h1", "a7", "a2", "b3", "c3", "a1"]
HEADER_BYTES = 1062
# The engine's searches that end on Engine.stop() and release the interpreter meanwhile.
stoppable = pytest.mark.skipif(not hasattr(_core, "search"), reason="needs the stoppable search")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    served = Served(tmp_path_factory.mktemp("serve"), "--depth", "2")
    yield served
    served.stop()


@pytest.fixture
def game(server):
    """A game a few moves in, engine white."""
    view = server.ok("POST", "/api/games", {"engine": "white", "record": "f5d6c3"})
    return view["id"]


def test_a_game_against_the_engine_follows_the_rules(server):
    view = server.ok("POST", "/api/games", {"engine": "white"})
    board, player = start_board(), BLACK
    assert view["legal"] == ["d3", "c4", "f5", "e6"] and view["side"] == "black"
    for _ in range(3):
        move = view["legal"][-1]
        view = server.ok("POST", f"/api/games/{view['id']}/move", {"move": move})
        play(board, player, parse_square(move))
        player = opponent(player)
        view = server.ok("POST", f"/api/games/{view['id']}/engine", {"depth": 2})
        reply = parse_moves(view["answer"]["move"])[0]
        assert reply in legal_moves(board, player)
        turned = play(board, player, reply)
        player = opponent(player)
        assert view["board"] == board and view["side"] == "black"
        assert view["last"] == view["answer"]["move"] and len(view["turned"]) == len(turned)
        assert view["counts"] == dict(zip(("black", "white"), score(board), strict=True))
    assert view["line"][-1]["value"] is not None
    # The graph is the analysis's, at one depth: empty until the game is analysed.
    assert view["graph"] == [None] * 7 and view["analysis"] is None
    view = server.ok("POST", f"/api/games/{view['id']}/analysis", {"depth": 2})
    assert len(view["graph"]) == 7 and None not in view["graph"]
    assert view["analysis"]["depth"] == 2 and [m["move"] for m in view["analysis"]["moves"]] == [
        p["move"] for p in view["line"]
    ]


def test_passes_are_played_and_a_finished_game_saves_the_ai_data(server):
    view = server.ok("POST", "/api/games", {"engine": "none", "position": ENDGAME})
    messages = []
    for move in ENDGAME_MOVES:
        view = server.ok("POST", f"/api/games/{view['id']}/move", {"move": move})
        messages += view["messages"]
    assert view["over"] and view["counts"] == {"black": 52, "white": 12}
    assert [p["move"] for p in view["line"]] == ["h1", "a7", "a2", "pa", "b3", "c3", "pa", "a1"]
    assert messages == [
        "White has no legal move and passes.",
        "Black has no legal move and passes.",
        "Game over: black 52, white 12, black wins by 40.",
    ]
    assert view["graph"][-1] == 40
    data = server.ai_data.read_bytes()
    assert data[:5] == b"TAVRN" and len(data) > HEADER_BYTES  # the module's earlier searches


def test_going_back_and_forth_along_the_line(server, game):
    view = server.ok("POST", f"/api/games/{game}/goto", {"ply": 1})
    assert view["ply"] == 1 and [p["move"] for p in view["line"]] == ["f5", "d6", "c3"]
    board, player = parse_position(view["position"])
    assert player == WHITE and score(board) == (4, 1)
    # A new move cuts the line there.
    view = server.ok("POST", f"/api/games/{game}/move", {"move": "f6"})
    assert [p["move"] for p in view["line"]] == ["f5", "f6"]
    record = parse_game(server.ok("GET", f"/api/games/{game}/ggf"))
    assert format_moves(record.game.moves()) == "f5 f6"


@pytest.mark.parametrize("ply", [3, 4, 6, 0])
def test_going_back_to_a_pass_replays_it_and_keeps_the_line(server, ply):
    """Before a recorded pass the side to move has no move: the pass is replayed from the line,
    never played anew, which would cut the moves after it."""
    view = server.ok("POST", "/api/games", {"engine": "none", "position": ENDGAME})
    for move in ENDGAME_MOVES:
        view = server.ok("POST", f"/api/games/{view['id']}/move", {"move": move})
    line = ["h1", "a7", "a2", "pa", "b3", "c3", "pa", "a1"]
    view = server.ok("POST", f"/api/games/{view['id']}/goto", {"ply": ply})
    assert [p["move"] for p in view["line"]] == line
    # At 3 and 6 plies the side to move must pass: the view stands after the pass.
    assert view["ply"] == ply + (line[ply] == "pa")
    board, player = parse_position(ENDGAME)
    for move in line[: view["ply"]]:
        if move != "pa":
            play(board, player, parse_square(move))
        player = opponent(player)
    assert view["board"] == board and view["legal"] == [format_moves([m]) for m in legal_moves(board, player)]
    record = parse_game(server.ok("GET", f"/api/games/{view['id']}/ggf"))
    assert format_moves(record.game.moves()).split() == line


def hint_reading(raw: float, board, player: int, depth: int) -> str:
    """How the page writes a search's value `raw` (black's view) of `board`: the final margin
    that the calibration's knots for `depth` and the empty squares give, read piecewise
    linearly between them and level past the ends, from the side to move; in tenths of a disc,
    or whole discs with "(rough)" more than 44 empties from the end."""
    empty = sum(row.count(0) for row in board)
    xs, ys = calibration.KNOTS[calibration.FITTED_DEPTHS.index(depth)][empty]
    sign = 1 if player == BLACK else -1
    x = sign * raw
    if x <= xs[0]:
        mover = ys[0]
    elif x >= xs[-1]:
        mover = ys[-1]
    else:
        k = next(k for k in range(1, len(xs)) if x <= xs[k])
        mover = ys[k - 1] + (ys[k] - ys[k - 1]) * (x - xs[k - 1]) / (xs[k] - xs[k - 1])
    rough = empty > 44
    discs = round(sign * mover, 0 if rough else 1)
    text = "even" if discs == 0 else f"{'black' if discs > 0 else 'white'} +{abs(discs):.{0 if rough else 1}f}"
    return text + " (rough)" if rough else text


def test_hint_values_every_legal_move_and_marks_the_best(server, game):
    view = server.ok("POST", f"/api/games/{game}/hint", {"depth": 3})
    hints = view["hints"]
    board, player = parse_position(view["position"])
    # Every move the rules allow, by the Python rules, apart from the engine.
    assert sorted(h["square"] for h in hints) == sorted(square_name(m) for m in legal_moves(board, player))
    # Best first: the equally best moves are the first ones.
    marks = [h["best"] for h in hints]
    assert marks[0] and marks == sorted(marks, reverse=True)
    # Each move's value is a plain minimax of the position after it, two plies deep
    # (tests/minimax_reference), read through the calibration's knots of depth 3 as the test
    # reads them (hint_reading); the best are those of the minimax's best value.
    raws = {}
    for hint in hints:
        child = minimax_reference.after(board, player, parse_square(hint["square"]))
        raws[hint["square"]] = minimax_reference.minimax(child, opponent(player), 2)
        assert hint["value"] == hint_reading(raws[hint["square"]], board, player, 3)
    best = max(raws.values()) if player == BLACK else min(raws.values())
    assert [h["square"] for h in hints if h["best"]] == [s for s, raw in raws.items() if raw == best]
    # The analysis of the game at that depth gives the move played there the same value.
    square = hints[-1]["square"]
    played = server.ok("POST", f"/api/games/{game}/move", {"move": square})
    analysed = server.ok("POST", f"/api/games/{game}/analysis", {"depth": 3})["analysis"]["moves"][3]
    assert analysed["move"] == square and analysed["value"] == hints[-1]["value"]
    assert analysed["best_value"] == hints[0]["value"] and analysed["lost"] >= 0
    view = server.ok("POST", f"/api/games/{game}/goto", {"ply": 3})
    assert played["line"][3]["move"] == square
    view = server.ok("POST", f"/api/games/{game}/hint", {"depth": 3})
    # Hints belong to the position: a move clears them, and the view without a hint call has none.
    assert server.ok("GET", f"/api/games/{game}")["hints"] == hints
    view = server.ok("POST", f"/api/games/{game}/move", {"move": view["legal"][0]})
    assert view["hints"] is None


# 24 moves, the engine's best at depth 3 but for black's h2 at move 19, which gives away a corner.
BLUNDERS = "d3 c5 e6 d2 c2 f3 d1 f5 g6 g5 d6 e3 e2 f2 g3 f4 h6 h3 h2 h1 f6 h4 g4 h5"


def test_whole_game_analysis_by_the_server_values_every_move_and_marks_mistakes(server):
    view = server.ok("POST", "/api/games", {"engine": "none", "record": BLUNDERS})
    view = server.ok("POST", f"/api/games/{view['id']}/goto", {"ply": 5})
    view = server.ok("POST", f"/api/games/{view['id']}/analysis", {"depth": 3})
    moves = view["analysis"]["moves"]
    # The whole line, the moves beyond the one on the board included.
    assert [m["move"] for m in moves] == BLUNDERS.split() and view["ply"] == 5
    assert view["graph"][1:] == [m["discs"] for m in moves]
    assert all(m["mistake"] == (m["lost"] > review.DEFAULT_THRESHOLD) for m in moves)
    assert [(m["n"], m["side"], m["move"]) for m in moves if m["mistake"]] == [(19, "black", "h2")]
    # Asked again at the same depth, nothing is searched again and the answer is the same.
    assert server.ok("POST", f"/api/games/{view['id']}/analysis", {"depth": 3})["analysis"] == view["analysis"]
    code, answer = server.call("POST", f"/api/games/{view['id']}/analysis", {"depth": 3, "threshold": "big"})
    assert code == 400 and "threshold" in answer["error"]


BIG = b'{"move": "' + b"x" * 100_000 + b'"}'


@pytest.mark.parametrize(
    ("method", "path", "body", "status", "says"),
    [
        ("POST", "/move", b'{"move": "f', 400, "not JSON"),
        ("POST", "/move", b'["d3"]', 400, "JSON object"),
        ("POST", "/move", b"[" * 50_000, 400, "not JSON"),
        ("POST", "/move", b'{"move": "\xff"}', 400, "not JSON"),
        ("POST", "/move", b'{"move": "a1"}', 400, "move 4: a1 is not a legal move for white"),
        ("POST", "/move", b'{"move": "z9"}', 400, "is not a square"),
        ("POST", "/move", b'{"move": "pa"}', 400, "cannot pass"),
        ("POST", "/move", b"{}", 400, "'move' must be"),
        ("POST", "/move", BIG, 413, "at most 65536"),
        ("POST", "/engine", b'{"depth": 0}', 400, "'depth' must be"),
        ("POST", "/engine", b'{"depth": "5"}', 400, "'depth' must be"),
        ("POST", "/engine", b'{"depth": 2, "seconds": -1}', 400, "'seconds' must be"),
        ("POST", "/engine", b'{"depth": 21}', 400, "from 1 to 20 (the most this server allows)"),
        ("POST", "/engine", b'{"depth": 2, "seconds": 301}', 400, "from 0.01 to 300"),
        ("POST", "/hint", b'{"depth": 60}', 400, "from 1 to 20"),
        ("POST", "/hint", b'{"depth": true}', 400, "'depth' must be"),
        ("POST", "/goto", b'{"ply": 9}', 400, "from 0 to 3"),
        ("POST", "/resign", b"{}", 404, "no action 'resign'"),
        ("PUT", "/move", b"{}", 405, "405"),
    ],
)
def test_bad_requests_are_refused_and_change_nothing(server, game, method, path, body, status, says):
    before = server.ok("GET", f"/api/games/{game}")
    code, answer = server.call(method, f"/api/games/{game}{path}", raw=body)
    assert (code, says in answer["error"]) == (status, True), answer
    assert server.ok("GET", f"/api/games/{game}") == before


@pytest.mark.parametrize(
    ("request_body", "says"),
    [
        ({"position": "XO X"}, "bad position: a position has 64 cells"),
        ({"record": "f5 d6 a1"}, "bad move list: move 3: a1 is not a legal move for black"),
        ({"record": "(;GM[Othello]B[f5]W[a1];)"}, "move 2: a1 is not a legal move for white"),
        ({"record": "(;GM[Chess];)"}, "not an Othello game"),
        ({"engine": "both"}, "'engine' must be black, white or none"),
        ({"record": 5}, "'record' must be text"),
    ],
)
def test_bad_new_games_are_refused(server, request_body, says):
    code, answer = server.call("POST", "/api/games", request_body)
    assert code == 400 and says in answer["error"], answer


@pytest.mark.parametrize(
    ("headers", "status", "says"),
    [
        ({"Content-Type": "text/plain"}, 415, "send the body as JSON"),
        ({"Content-Type": "application/x-www-form-urlencoded"}, 415, "send the body as JSON"),
        ({"Host": "rebound.example:8080"}, 403, "answers to 127.0.0.1"),
    ],
)
def test_requests_another_site_could_make_are_refused(server, game, headers, status, says):
    before = server.ok("GET", f"/api/games/{game}")
    code, answer = server.call("POST", f"/api/games/{game}/move", {"move": before["legal"][0]}, headers=headers)
    assert code == status and says in answer["error"], answer
    assert server.ok("GET", f"/api/games/{game}") == before


def test_unknown_games_and_paths(server):
    code, answer = server.call("GET", "/api/games/feedbeef")
    assert code == 404 and "no game 'feedbeef'" in answer["error"]
    code, answer = server.call("POST", "/api/games/feedbeef/move", {"move": "d3"})
    assert code == 404
    assert server.call("GET", "/web/../serve.py")[0] in (403, 404)


def wsgi(app, method: str, path: str, headers: dict[str, str] | None = None, body: bytes = b""):
    """(status, decoded JSON) of one request handed to the app itself, with no server between."""
    environ = {
        "REQUEST_METHOD": method,
        "PATH_INFO": path,
        "wsgi.input": io.BytesIO(body),
        "CONTENT_LENGTH": str(len(body)) if body else "",
        "CONTENT_TYPE": "application/json",
    }
    for name, value in (headers or {}).items():
        key = name.upper().replace("-", "_")
        environ[key if key in ("CONTENT_TYPE", "CONTENT_LENGTH") else f"HTTP_{key}"] = value
    wsgiref.util.setup_testing_defaults(environ)
    status = []
    payload = b"".join(app(environ, lambda line, headers, exc_info=None: status.append(line)))
    return int(status[0][:3]), json.loads(payload)


def exchange(port: int, data: bytes) -> bytes:
    """What the server sends back for `data` sent on a connection of its own, to its close."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(data)
        received = []
        while chunk := conn.recv(65536):
            received.append(chunk)
    return b"".join(received)


@pytest.mark.parametrize(
    "declared", ["²".encode(), "²".encode("latin-1"), "٣".encode(), b"1e3", b"-1", b"+5", b"0x10", b"1 2"]
)
def test_a_content_length_of_anything_but_ascii_digits_is_400(server, declared):
    port = urlsplit(server.url).port
    answer = exchange(
        port,
        b"POST /api/games HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        b"Content-Type: application/json\r\nContent-Length: " + declared + b"\r\n\r\n{}",
    )
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    # Behind the server, the app refuses it as well, as the server hands it over (latin-1).
    code, body = wsgi(
        serve.make_app(webgames.Games(), 2), "POST", "/api/games", {"Content-Length": declared.decode("latin-1")}, b"{}"
    )
    assert code == 400 and "is not a number of bytes" in body["error"]
    assert server.ok("GET", "/api/config")["max_depth"] == 20


def test_clients_that_send_slowly_hold_up_nobody(server):
    """More stalled requests than the server has workers, some dripping a byte at a time."""
    port = urlsplit(server.url).port
    stalled = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(3 * serve.THREADS)]
    try:
        for conn in stalled:
            conn.sendall(b"POST /api/games HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n")
        for _ in range(3):
            for conn in stalled[::2]:
                conn.sendall(b"X")
        started = time.monotonic()
        answers = [server.call("GET", "/api/config") for _ in range(5)]
        elapsed = time.monotonic() - started
    finally:
        for conn in stalled:
            conn.close()
    assert [code for code, _ in answers] == [200] * 5
    # Held workers would answer only once the stalled requests time out, REQUEST_SECONDS after
    # their first byte: half of that is a bound no loaded machine comes near otherwise.
    assert elapsed < serve.REQUEST_SECONDS / 2, f"5 GETs took {elapsed:.2f} s beside {len(stalled)} stalled requests"


@pytest.fixture
def quick_deadlines(monkeypatch):
    """An app of this process served with a request deadline of a fraction of a second."""
    monkeypatch.setattr(serve, "REQUEST_SECONDS", 0.3)
    monkeypatch.setattr(serve, "LOOP_SECONDS", 0.05)
    listener = serve.listen("127.0.0.1", 0, serve.make_app(webgames.Games(), 2))
    threading.Thread(target=listener.serve_forever, daemon=True).start()
    yield listener.port
    listener.close()


def test_a_request_that_does_not_arrive_in_time_loses_its_connection(quick_deadlines, caplog):
    caplog.set_level("INFO", logger="waitress")
    with socket.create_connection(("127.0.0.1", quick_deadlines), timeout=10) as conn:
        client = f"127.0.0.1:{conn.getsockname()[1]}"
        conn.sendall(b"GET /api/config HTTP/1.1\r\n")
        # A byte at a time keeps the connection active, which an idle timeout would not end.
        closed = False
        for _ in range(200):
            try:
                conn.sendall(b"X")
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            if select.select([conn], [], [], 0.02)[0]:
                closed = conn.recv(100) == b""
                break
    assert closed, "the connection was still open after 4 s"
    said = [r.getMessage() for r in caplog.records if "did not arrive" in r.getMessage()]
    assert said == [f"closed the connection from {client}: its request did not arrive within 0.3 s"]


def test_a_request_that_arrived_is_answered_past_the_deadline(quick_deadlines, monkeypatch):
    """The deadline bounds the request's arrival, not the answer: a search that takes longer
    than it, on a connection kept open for a second request, answers both."""
    decide = Engine.decide

    def slow(*args, **kwargs):
        time.sleep(1.0)  # past the deadline of 0.3 s, several times over
        return decide(*args, **kwargs)

    monkeypatch.setattr(Engine, "decide", slow)
    conn = http.client.HTTPConnection("127.0.0.1", quick_deadlines, timeout=60)
    try:
        headers = {"Content-Type": "application/json", "Host": "127.0.0.1"}
        conn.request("POST", "/api/games", body=b'{"engine": "none"}', headers=headers)
        game = json.loads(conn.getresponse().read())["id"]
        conn.request("POST", f"/api/games/{game}/engine", body=b'{"depth": 1}', headers=headers)
        answer = conn.getresponse()
        assert answer.status == 200 and json.loads(answer.read())["ply"] == 1
        time.sleep(1.0)  # idle between requests: no request is arriving, so no deadline runs
        conn.request("GET", f"/api/games/{game}", headers=headers)
        assert conn.getresponse().status == 200
    finally:
        conn.close()


@pytest.mark.parametrize(
    ("arguments", "says"),
    [
        ({"depth": 12, "max_depth": 10}, "the starting depth 12 is deeper than the deepest search allowed, 10"),
        ({"max_depth": 0}, "max_depth is a whole number from 1 to 60, not 0"),
        ({"depth": 61}, "depth is a whole number from 1 to 60, not 61"),
        ({"solve": -1}, "solve is a whole number from 0 to 60, not -1"),
        ({"port": 65536}, "a port is from 0 to 65535, not 65536"),
        ({"host": " "}, "give an address to listen on"),
        ({"max_memory": 0}, "a memory bound is a number of bytes above 0, not 0"),
    ],
)
def test_the_librarys_serve_refuses_bad_settings_before_it_serves(tmp_path, arguments, says):
    with pytest.raises(ValueError, match=re.escape(says)):
        webpage.serve(ai_data=tmp_path / "ai.bin", **arguments)
    assert list(tmp_path.iterdir()) == []


def test_the_servers_messages_are_one_line_each():
    try:
        raise ConnectionResetError(104, "Connection reset by peer")
    except ConnectionResetError:
        record = logging.LogRecord(
            "waitress", logging.ERROR, __file__, 1, "Socket error\n  on read", None, sys.exc_info()
        )
    assert serve._OneLine().format(record) == (
        "tavrin serve: Socket error on read: ConnectionResetError: [Errno 104] Connection reset by peer"
    )


@pytest.mark.parametrize(
    ("host", "says"),
    [
        ("127.0.0.1", None),
        ("localhost", None),
        ("::1", None),
        ("127.0.0.2", None),
        ("0.0.0.0", "every address of this machine"),
        ("::", "every address of this machine"),
        ("192.168.1.5", "listening on 192.168.1.5"),
        ("reversi.example", "listening on reversi.example"),
    ],
)
def test_listening_beyond_loopback_warns_of_the_open_page(host, says):
    warning = serve.exposure_warning(host)
    if says is None:
        assert warning is None
    else:
        assert (
            warning is not None
            and says in warning
            and "no authentication" in warning
            and "anyone who can reach it" in warning
        )


@pytest.mark.parametrize(
    ("host", "header", "status"),
    [
        ("127.0.0.1", "127.0.0.1:8080", 200),
        ("127.0.0.1", "LOCALHOST:8080", 200),
        ("127.0.0.1", "[::1]:8080", 200),
        ("127.0.0.1", "rebound.example:8080", 403),
        ("127.0.0.1", "192.168.1.5:8080", 403),
        ("127.0.0.1", "", 403),
        ("::1", "[::1]:8080", 200),
        ("::1", "rebound.example", 403),
        ("192.168.1.5", "192.168.1.5:8080", 200),
        ("192.168.1.5", "localhost", 200),
        ("192.168.1.5", "rebound.example:8080", 403),
        ("192.168.1.5", "10.0.0.1:8080", 403),
        ("reversi.example", "Reversi.Example:8080", 200),
        ("reversi.example", "other.example", 403),
        # Every address of the machine: its address literals, which no other site's page can use.
        ("0.0.0.0", "10.0.0.1:8080", 200),
        ("0.0.0.0", "[fe80::1]:8080", 200),
        ("::", "192.168.1.5", 200),
        ("0.0.0.0", "rebound.example:8080", 403),
        ("0.0.0.0", "10.0.0.1.rebound.example", 403),
        ("0.0.0.0", "", 403),
    ],
)
def test_the_host_header_must_name_the_server(host, header, status):
    app = serve.make_app(webgames.Games(), 2, host)
    code, answer = wsgi(app, "GET", "/api/config", {"Host": header})
    assert code == status, answer
    # The JSON guard holds wherever the server listens.
    if status == 200:
        code, answer = wsgi(app, "POST", "/api/games", {"Host": header, "Content-Type": "text/plain"}, b"{}")
        assert code == 415, answer


@pytest.mark.parametrize(
    "argv",
    [
        ["--host", ""],
        ["--host", "  "],
        ["--depth", "9", "--max-depth", "8"],
        ["--max-memory", "2X"],
        ["--max-memory", "0"],
        ["--max-depth", "61"],
    ],
)
def test_serve_options_that_are_refused(argv, capsys, tmp_path):
    code: int | str | None
    try:
        code = cli.main(["serve", "--port", "0", "--ai-data", str(tmp_path / "ai.bin"), *argv])
    except SystemExit as exit:
        code = exit.code
    assert code == 2 and not (tmp_path / "ai.bin").exists()
    err = capsys.readouterr().err
    assert err.startswith("usage:") or err.startswith("tavrin serve: --depth 9 is deeper than --max-depth 8")


@pytest.mark.parametrize(
    ("text", "size"),
    [
        ("2G", 2 << 30),
        ("512M", 512 << 20),
        ("1.5GiB", 3 << 29),
        ("4gb", 4 << 30),
        ("3000000", 3_000_000),
        ("1T", 1 << 40),
        ("2048k", 2 << 20),
        ("", None),
        ("G", None),
        ("2X", None),
        ("-1G", None),
        ("0", None),
        ("１G", None),
        ("1e9", None),
        ("1023K", None),
    ],
)
def test_memory_sizes(text, size):
    if size is None:
        with pytest.raises(argparse.ArgumentTypeError):
            options.memory_size(text)
    else:
        assert options.memory_size(text) == size


def test_resident_memory_is_counted_in_bytes():
    # The kernel's own figure in KiB: near the resident size in bytes, far from it in any other unit.
    status = Path("/proc/self/status").read_text()
    rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)[1]) * 1024
    assert rss / 2 < webgames.resident_bytes() < rss * 2


def test_the_depth_limit_bounds_the_page_and_the_requests():
    app = serve.make_app(webgames.Games(max_depth=4), 5)
    assert wsgi(app, "GET", "/api/config")[1] == {"depth": 4, "max_depth": 4, "min_seconds": 0.01, "max_seconds": 300}
    game = wsgi(app, "POST", "/api/games", body=b'{"engine": "none"}')[1]["id"]
    code, answer = wsgi(app, "POST", f"/api/games/{game}/engine", body=b'{"depth": 5}')
    assert code == 400 and "from 1 to 4 (the most this server allows); got 5" in answer["error"]
    code, answer = wsgi(app, "POST", f"/api/games/{game}/engine", body=b'{"depth": 4}')
    assert code == 200 and answer["answer"]["depth"] == 4


@pytest.fixture
def held_engine(monkeypatch):
    """The app in this process, its engine held at the start of every decision until released;
    the saves at the end of games counted, and the engine's stops."""
    held = SimpleNamespace(started=threading.Event(), release=threading.Event(), saves=0, stops=[])
    decide = Engine.decide

    def holding(*args, **kwargs):
        held.started.set()
        assert held.release.wait(60), "the test never released the engine"
        return decide(*args, **kwargs)

    def saved():
        held.saves += 1

    monkeypatch.setattr(Engine, "decide", holding)
    monkeypatch.setattr(Engine, "stop", lambda engine: held.stops.append(engine), raising=False)
    listener = serve.listen("127.0.0.1", 0, serve.make_app(webgames.Games(on_finished=saved), 2))
    threading.Thread(target=listener.serve_forever, daemon=True).start()
    held.client = Client(f"http://127.0.0.1:{listener.port}")
    yield held
    held.release.set()
    listener.close()


def thinking(client: Client, game: str, answers: list) -> threading.Thread:
    """An engine request for `game`, in a thread of its own."""
    thread = threading.Thread(
        target=lambda: answers.append(client.call("POST", f"/api/games/{game}/engine", {"depth": 2}))
    )
    thread.start()
    return thread


def test_a_second_request_while_the_engine_thinks_gets_409(held_engine):
    client = held_engine.client
    game = client.ok("POST", "/api/games", {"engine": "none"})["id"]
    other = client.ok("POST", "/api/games", {"engine": "none"})["id"]
    answers = []
    thinker = thinking(client, game, answers)
    try:
        assert held_engine.started.wait(30)
        seen = client.ok("GET", f"/api/games/{game}")
        refusals = [
            client.call("POST", f"/api/games/{game}/move", {"move": "d3"}),
            client.call("POST", f"/api/games/{game}/goto", {"ply": 0}),
            client.call("POST", f"/api/games/{game}/hint", {"depth": 2}),
            client.call("POST", f"/api/games/{other}/engine", {"depth": 2}),
        ]
        # A game the engine is not thinking about can still be played.
        client.ok("POST", f"/api/games/{other}/move", {"move": "d3"})
    finally:
        held_engine.release.set()
        thinker.join()
    assert seen["thinking"] and seen["ply"] == 0
    assert [code for code, _ in refusals] == [409] * 4, refusals
    assert [answer["error"] for _, answer in refusals[1:3]] == [
        "the engine is thinking about this game: wait for its move",
        "the engine is thinking: wait for its answer",
    ]
    code, after = answers[0]
    assert code == 200 and after["ply"] == 1 and not after["thinking"]
    assert after["line"][0]["move"] == after["answer"]["move"]


def test_stop_reaches_the_engine_of_the_game_it_names(held_engine):
    client = held_engine.client
    game = client.ok("POST", "/api/games", {"engine": "none"})["id"]
    other = client.ok("POST", "/api/games", {"engine": "none"})["id"]
    # Nothing to stop: the view comes back and nothing changes.
    assert client.ok("POST", f"/api/games/{game}/stop", {}) == client.ok("GET", f"/api/games/{game}")
    answers = []
    thinker = thinking(client, game, answers)
    try:
        assert held_engine.started.wait(30)
        assert not client.ok("POST", f"/api/games/{other}/stop", {})["thinking"]
        assert held_engine.stops == []
        assert client.ok("POST", f"/api/games/{game}/stop", {})["thinking"]
        assert len(held_engine.stops) == 1
        assert client.call("POST", "/api/games/feedbeef/stop", {})[0] == 404
    finally:
        held_engine.release.set()
        thinker.join()
    assert answers[0][0] == 200 and answers[0][1]["ply"] == 1


def test_a_client_that_leaves_stops_its_search(held_engine, caplog):
    caplog.set_level("INFO", logger="waitress")
    game = held_engine.client.ok("POST", "/api/games", {"engine": "none"})["id"]
    port = urlsplit(held_engine.client.url).port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(
            f"POST /api/games/{game}/engine HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            'application/json\r\nContent-Length: 12\r\n\r\n{"depth": 2}'.encode()
        )
        assert held_engine.started.wait(30)
    deadline = time.monotonic() + 10
    while not held_engine.stops and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(held_engine.stops) == 1
    held_engine.release.set()
    # The engine's answer finds nobody to take it: one line says so.
    while not any("Client disconnected" in r.getMessage() for r in caplog.records):
        assert time.monotonic() < deadline, caplog.records
        time.sleep(0.02)
    assert held_engine.client.ok("GET", f"/api/games/{game}")["ply"] == 1


def test_a_game_that_ends_during_a_search_is_saved_after_it(held_engine):
    """Saving reads the table that a search writes: never both at once."""
    client = held_engine.client
    searching = client.ok("POST", "/api/games", {"engine": "none"})["id"]
    ending = client.ok("POST", "/api/games", {"engine": "none", "position": ENDGAME})["id"]
    answers = []
    thinker = thinking(client, searching, answers)
    try:
        assert held_engine.started.wait(30)
        for move in ENDGAME_MOVES:
            view = client.ok("POST", f"/api/games/{ending}/move", {"move": move})
        assert view["over"] and held_engine.saves == 0
    finally:
        held_engine.release.set()
        thinker.join()
    assert answers[0][0] == 200 and held_engine.saves == 1
    # With no search running, the end of a game is saved at once.
    again = client.ok("POST", "/api/games", {"engine": "none", "position": ENDGAME})["id"]
    for move in ENDGAME_MOVES:
        client.ok("POST", f"/api/games/{again}/move", {"move": move})
    assert held_engine.saves == 2


@pytest.mark.parametrize(("signum", "status"), [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_saves_the_ai_data_and_ends_the_server(tmp_path, signum, status):
    served = Served(tmp_path, "--depth", "3")
    try:
        game = served.ok("POST", "/api/games", {"engine": "white"})["id"]
        served.ok("POST", f"/api/games/{game}/move", {"move": "d3"})
        served.ok("POST", f"/api/games/{game}/engine", {"depth": 3})
        # Made at the start, under its keys, with no entries yet.
        assert len(served.ai_data.read_bytes()) == HEADER_BYTES
    finally:
        code, out, err = served.stop(signum)
    assert code == status, err
    assert f"AI data saved to {served.ai_data}" in out and err == ""
    data = served.ai_data.read_bytes()
    assert data[:5] == b"TAVRN" and len(data) > HEADER_BYTES


def start_long_search(served: Served) -> tuple[str, threading.Thread, list]:
    """A game whose engine searches for a minute, from a thread; returns once it thinks."""
    game = served.ok("POST", "/api/games", {"engine": "none", "record": "f5d6c3d3c4"})["id"]
    answers: list = []
    thread = threading.Thread(
        target=lambda: answers.append(served.call("POST", f"/api/games/{game}/engine", {"depth": 20, "seconds": 60}))
    )
    thread.start()
    deadline = time.monotonic() + 30
    while not served.ok("GET", f"/api/games/{game}")["thinking"]:
        assert time.monotonic() < deadline, "the engine never started"
        time.sleep(0.02)
    time.sleep(0.5)
    return game, thread, answers


@stoppable
def test_while_the_engine_searches_the_server_answers_and_stop_ends_the_search(tmp_path):
    served = Served(tmp_path)
    try:
        game, thread, answers = start_long_search(served)
        started = time.monotonic()
        views = [served.ok("GET", f"/api/games/{game}"), served.ok("POST", "/api/games", {"engine": "none"})]
        answered = time.monotonic() - started
        served.ok("POST", f"/api/games/{game}/stop", {})
        thread.join(10)
        assert not thread.is_alive(), "the search went on after its stop"
    finally:
        served.stop()
    # The search was given a minute: a server it held would answer only after it.
    assert answered < 10 and views[0]["thinking"]
    code, view = answers[0]
    assert code == 200 and view["ply"] == 6 and view["answer"]["depth"] >= 1
    assert view["answer"]["move"] in views[0]["legal"]


@stoppable
def test_the_view_shows_each_finished_depth_while_the_engine_thinks(tmp_path):
    served = Served(tmp_path)
    try:
        game, thread, answers = start_long_search(served)
        seen = []
        deadline = time.monotonic() + 60
        while len({v["depth"] for v in seen}) < 3 and time.monotonic() < deadline:
            progress = served.ok("GET", f"/api/games/{game}")["progress"]
            if progress is not None and (not seen or progress != seen[-1]):
                seen.append(progress)
            time.sleep(0.05)
        served.ok("POST", f"/api/games/{game}/stop", {})
        thread.join(30)
        after = served.ok("GET", f"/api/games/{game}")
    finally:
        served.stop()
    depths = [v["depth"] for v in seen]
    assert len(set(depths)) >= 3 and depths == sorted(depths)
    legal = {"b3", "b5", "f3", "f4", "g5", "g6"}  # white's moves after f5 d6 c3 d3 c4
    assert all(
        v["line"][0] in legal and isinstance(v["nodes"], int) and v["nodes"] > 0 and not v["exact"] and v["value"]
        for v in seen
    )
    assert after["progress"] is None and not after["thinking"]


def thinking_for(served: Served, game: str, action: str, body: dict) -> tuple[threading.Thread, list]:
    """`action` on `game` from a thread; returns once the engine thinks about it."""
    answers: list = []
    thread = threading.Thread(target=lambda: answers.append(served.call("POST", f"/api/games/{game}/{action}", body)))
    thread.start()
    deadline = time.monotonic() + 30
    while not served.ok("GET", f"/api/games/{game}")["thinking"]:
        assert time.monotonic() < deadline and thread.is_alive(), f"the engine never started: {answers}"
        time.sleep(0.02)
    return thread, answers


@stoppable
def test_hints_within_a_time_show_each_depth_and_stop_with_every_move_valued(tmp_path):
    served = Served(tmp_path)
    legal = {"b3", "b5", "f3", "f4", "g5", "g6"}  # white's moves after f5 d6 c3 d3 c4
    try:
        game = served.ok("POST", "/api/games", {"engine": "none", "record": "f5d6c3d3c4"})["id"]
        assert served.call("POST", f"/api/games/{game}/hint", {"depth": 3, "seconds": 0})[0] == 400
        thread, answers = thinking_for(served, game, "hint", {"depth": 20, "seconds": 60})
        seen = []
        deadline = time.monotonic() + 60
        while len(seen) < 2 and time.monotonic() < deadline:
            progress = served.ok("GET", f"/api/games/{game}")["progress"]
            if progress is not None and (not seen or progress != seen[-1]):
                seen.append(progress)
            time.sleep(0.05)
        served.ok("POST", f"/api/games/{game}/stop", {})
        thread.join(30)
        assert not thread.is_alive(), "the hints' search went on after its stop"
    finally:
        served.stop()
    assert len(seen) >= 2 and [v["depth"] for v in seen] == sorted(v["depth"] for v in seen)
    assert all(v["line"][0] in legal and v["value"] and not v["exact"] for v in seen)
    code, view = answers[0]
    assert code == 200 and not view["thinking"]
    assert sorted(h["square"] for h in view["hints"]) == sorted(legal) and view["hints"][0]["best"]


@stoppable
def test_a_whole_game_analysis_on_every_core_ends_on_stop(tmp_path):
    """The positions analysed at once finish their searches; no other starts after the stop."""
    served = Served(tmp_path)
    try:
        game = served.ok("POST", "/api/games", {"engine": "none", "record": BLUNDERS})["id"]
        thread, answers = thinking_for(served, game, "analysis", {"depth": 11})
        time.sleep(0.2)
        served.ok("POST", f"/api/games/{game}/stop", {})
        thread.join(300)
        assert not thread.is_alive(), "the analysis went on after its stop"
    finally:
        served.stop()
    code, view = answers[0]
    assert code == 200 and not view["thinking"]
    assert len(view["messages"]) == 1 and view["messages"][0].startswith("Analysis stopped after ")
    assert view["messages"][0].endswith(" of 24 moves.")


@stoppable
def test_sigterm_stops_the_search_in_progress_and_saves(tmp_path):
    served = Served(tmp_path)
    _, thread, _ = start_long_search(served)
    signalled = time.monotonic()
    code, out, err = served.stop()
    # Well short of the minute that the search was given, on a loaded machine too.
    assert time.monotonic() - signalled < 30
    thread.join(10)
    assert code == 143, err
    assert f"AI data saved to {served.ai_data}" in out
    assert len(served.ai_data.read_bytes()) > HEADER_BYTES


def test_a_port_in_use_is_one_clear_message(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        run = subprocess.run(
            [sys.executable, "-m", "tavrin", "serve", "--port", str(port), "--ai-data", str(tmp_path / "ai.bin")],
            capture_output=True,
            text=True,
            timeout=60,
        )
    assert run.returncode == 1
    assert run.stderr == f"tavrin serve: cannot listen on 127.0.0.1 port {port}: Address already in use\n"


def test_past_the_limit_the_game_least_recently_used_is_dropped():
    games = webgames.Games()
    ids = [games.create({"engine": "none"})["id"] for _ in range(webgames.MAX_GAMES)]
    games.view(ids[0])  # used: the second is now the least recently used
    newest = games.create({"engine": "none"})["id"]
    with pytest.raises(webgames.UnknownGame):
        games.view(ids[1])
    for kept in (ids[0], ids[2], ids[-1], newest):
        assert games.view(kept)["id"] == kept
