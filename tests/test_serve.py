"""`tavrin serve` over HTTP: games by id, the engine one call at a time, refusals that change nothing,
and the AI data saved at the end of a game and on SIGTERM."""

import socket
import subprocess
import sys
import threading

import pytest

from served import Client, Served
from tavrin import serve, webgames
from tavrin.engine import Engine
from tavrin.ggf import parse_game
from tavrin.notation import format_moves, parse_moves, parse_position
from tavrin.rules import BLACK, WHITE, legal_moves, opponent, play, score, start_board

# Along these moves white, then black, must pass (see test_commands): the game ends after a1.
ENDGAME = "-XXXXXX--OOOOOXOO--XXXXOOOOXXXXOOOOXXXXOOOOOOXXX-XXXXOXXXXXXXXXX X"
ENDGAME_MOVES = ["h1", "a7", "a2", "b3", "c3", "a1"]
HEADER_BYTES = 1062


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
        play(board, player, parse_moves(move)[0])
        player = opponent(player)
        view = server.ok("POST", f"/api/games/{view['id']}/engine", {"depth": 2})
        reply = parse_moves(view["answer"]["move"])[0]
        assert reply in legal_moves(board, player)
        turned = play(board, player, reply)
        player = opponent(player)
        assert view["board"] == board and view["side"] == "black"
        assert view["last"] == view["answer"]["move"] and len(view["turned"]) == len(turned)
        assert view["counts"] == dict(zip(("black", "white"), score(board)))
    # Every position after an engine answer has a value on the graph.
    assert len(view["graph"]) == 7 and None not in view["graph"][1:]
    assert view["line"][-1]["value"] == view["answer"]["value"]


def test_passes_are_played_and_a_finished_game_saves_the_ai_data(server):
    view = server.ok("POST", "/api/games", {"engine": "none", "position": ENDGAME})
    messages = []
    for move in ENDGAME_MOVES:
        view = server.ok("POST", f"/api/games/{view['id']}/move", {"move": move})
        messages += view["messages"]
    assert view["over"] and view["counts"] == {"black": 52, "white": 12}
    assert [p["move"] for p in view["line"]] == ["h1", "a7", "a2", "pa", "b3", "c3", "pa", "a1"]
    assert messages == ["White has no legal move and passes.", "Black has no legal move and passes.",
                        "Game over: black 52, white 12, black wins by 40."]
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


def test_hint_values_every_legal_move_and_marks_the_best(server, game):
    view = server.ok("POST", f"/api/games/{game}/hint", {"depth": 3})
    hints = view["hints"]
    assert sorted(h["square"] for h in hints) == sorted(view["legal"])
    # Best first: the equally best moves are the first ones.
    marks = [h["best"] for h in hints]
    assert marks[0] and marks == sorted(marks, reverse=True)
    # The best value is the position's own: the graph has it now.
    assert view["graph"][:3] == [None, None, None] and view["graph"][3] is not None
    # Hints belong to the position: a move clears them, and the view without a hint call has none.
    assert server.ok("GET", f"/api/games/{game}")["hints"] == hints
    view = server.ok("POST", f"/api/games/{game}/move", {"move": view["legal"][0]})
    assert view["hints"] is None


BIG = b'{"move": "' + b"x" * 100_000 + b'"}'


@pytest.mark.parametrize(("method", "path", "body", "status", "says"), [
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
    ("POST", "/hint", b'{"depth": true}', 400, "'depth' must be"),
    ("POST", "/goto", b'{"ply": 9}', 400, "from 0 to 3"),
    ("POST", "/resign", b"{}", 404, "no action 'resign'"),
    ("PUT", "/move", b"{}", 405, "405"),
])
def test_bad_requests_are_refused_and_change_nothing(server, game, method, path, body, status, says):
    before = server.ok("GET", f"/api/games/{game}")
    code, answer = server.call(method, f"/api/games/{game}{path}", raw=body)
    assert (code, says in answer["error"]) == (status, True), answer
    assert server.ok("GET", f"/api/games/{game}") == before


@pytest.mark.parametrize(("request_body", "says"), [
    ({"position": "XO X"}, "bad position: a position has 64 cells"),
    ({"record": "f5 d6 a1"}, "bad move list: move 3: a1 is not a legal move for black"),
    ({"record": "(;GM[Othello]B[f5]W[a1];)"}, "move 2: a1 is not a legal move for white"),
    ({"record": "(;GM[Chess];)"}, "not an Othello game"),
    ({"engine": "both"}, "'engine' must be black, white or none"),
    ({"record": 5}, "'record' must be text"),
])
def test_bad_new_games_are_refused(server, request_body, says):
    code, answer = server.call("POST", "/api/games", request_body)
    assert code == 400 and says in answer["error"], answer


@pytest.mark.parametrize(("headers", "status", "says"), [
    ({"Content-Type": "text/plain"}, 415, "send the body as JSON"),
    ({"Content-Type": "application/x-www-form-urlencoded"}, 415, "send the body as JSON"),
    ({"Host": "rebound.example:8080"}, 403, "answers to 127.0.0.1"),
])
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


@pytest.fixture
def held_engine(monkeypatch):
    """The app in this process, its engine held at the start of every decision until released."""
    started, release = threading.Event(), threading.Event()
    decide = Engine.decide

    def held(*args, **kwargs):
        started.set()
        assert release.wait(60), "the test never released the engine"
        return decide(*args, **kwargs)

    monkeypatch.setattr(Engine, "decide", held)
    server = serve.listen("127.0.0.1", 0, serve.make_app(webgames.Games(), 2))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield Client(f"http://127.0.0.1:{server.server_address[1]}"), started, release
    release.set()
    server.shutdown()
    server.server_close()


def test_a_second_request_while_the_engine_thinks_gets_409(held_engine):
    client, started, release = held_engine
    game = client.ok("POST", "/api/games", {"engine": "none"})["id"]
    other = client.ok("POST", "/api/games", {"engine": "none"})["id"]
    answers = []
    thinker = threading.Thread(target=lambda: answers.append(
        client.call("POST", f"/api/games/{game}/engine", {"depth": 2})))
    thinker.start()
    try:
        assert started.wait(30)
        seen = client.ok("GET", f"/api/games/{game}")
        refusals = [client.call("POST", f"/api/games/{game}/move", {"move": "d3"}),
                    client.call("POST", f"/api/games/{game}/goto", {"ply": 0}),
                    client.call("POST", f"/api/games/{game}/hint", {"depth": 2}),
                    client.call("POST", f"/api/games/{other}/engine", {"depth": 2})]
        # A game the engine is not thinking about can still be played.
        client.ok("POST", f"/api/games/{other}/move", {"move": "d3"})
    finally:
        release.set()
        thinker.join()
    assert seen["thinking"] and seen["ply"] == 0
    assert [code for code, _ in refusals] == [409] * 4, refusals
    assert [answer["error"] for _, answer in refusals[1:3]] == [
        "the engine is thinking about this game: wait for its move", "the engine is thinking: wait for its answer"]
    code, after = answers[0]
    assert code == 200 and after["ply"] == 1 and not after["thinking"]
    assert after["line"][0]["move"] == after["answer"]["move"]


def test_sigterm_saves_the_ai_data(tmp_path):
    served = Served(tmp_path, "--depth", "3")
    try:
        game = served.ok("POST", "/api/games", {"engine": "white"})["id"]
        served.ok("POST", f"/api/games/{game}/move", {"move": "d3"})
        served.ok("POST", f"/api/games/{game}/engine", {"depth": 3})
        assert not served.ai_data.exists()
    finally:
        code, out, err = served.stop()
    assert code == 0, err
    assert f"AI data saved to {served.ai_data}" in out and err == ""
    data = served.ai_data.read_bytes()
    assert data[:5] == b"TAVRN" and len(data) > HEADER_BYTES


def test_a_port_in_use_is_one_clear_message(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        run = subprocess.run([sys.executable, "-m", "tavrin", "serve", "--port", str(port),
                              "--ai-data", str(tmp_path / "ai.bin")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stderr == f"tavrin serve: cannot listen on 127.0.0.1 port {port}: Address already in use\n"
