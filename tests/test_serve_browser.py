"""The page of `tavrin serve` in headless Chromium: a short game played by clicking, hints, undo,
the move list and a loaded GGF record, checked against what the board shows; the server's limits
on the page, and Stop."""

import os
import re
import shutil
import time
import urllib.request
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from tavrin import _core
from tavrin.ggf import parse_game
from tavrin.notation import format_moves, parse_square
from tavrin.rules import BLACK, WHITE, opponent, play, score, start_board

from served import Served

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SCREENSHOT = Path(__file__).resolve().parent.parent / "build" / "serve-screenshot.png"
WAIT_SECONDS = 60
# Black's first moves are d3 c4 f5 e6; from here white must answer one of them.
RECORD = "(;GM[Othello]PC[test]PB[a]PW[b]RE[?]TY[8]B[f5]W[d6/1.25/0.5]B[c3]W[d3]B[c4];)"

# Selenium must not look for a driver or a browser to download: the system's are named below.
os.environ["SE_OFFLINE"] = "true"


@pytest.fixture(scope="module")
def browser():
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not shutil.which(p)]
    if missing:
        pytest.fail(
            f"{' and '.join(missing)} not found: install them with "
            "`apt-get install chromium chromium-driver` (make test does)",
            pytrace=False,
        )
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1120,900",
        "--no-first-run",
        "--disable-extensions",
    ):
        options.add_argument(arg)
    # Under the sanitizer run the interpreter has its runtime preloaded; the browser is not built for it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def page(browser, tmp_path_factory):
    served = Served(tmp_path_factory.mktemp("serve-browser"), "--depth", "2", "--max-depth", "3")
    browser.get(served.url + "/")
    yield Page(browser, served)
    code, _, err = served.stop()
    assert code == 143, err


class Page:
    def __init__(self, driver, served: Served) -> None:
        self.driver = driver
        self.served = served

    def js(self, script: str, *args):
        return self.driver.execute_script(script, *args)

    def settle(self) -> dict:
        """The game as the page shows it, once no request is out."""
        WebDriverWait(self.driver, WAIT_SECONDS).until(lambda d: d.execute_script("return game !== null && !busy"))
        return self.js("return game")

    def click(self, selector: str) -> None:
        self.driver.find_element(By.CSS_SELECTOR, selector).click()

    def squares(self, css_class: str) -> list[str]:
        return [e.get_attribute("data-sq") for e in self.driver.find_elements(By.CSS_SELECTOR, f".sq.{css_class}")]

    def board(self):
        """The board drawn: discs by square, read from the squares' classes."""
        board = [[0] * 8 for _ in range(8)]
        for disc in self.driver.find_elements(By.CSS_SELECTOR, ".sq .disc"):
            col, row = parse_square(disc.find_element(By.XPATH, "..").get_attribute("data-sq"))
            board[row][col] = BLACK if "black" in disc.get_attribute("class") else WHITE
        return board

    def counts(self) -> tuple[int, int]:
        return int(self.text("count-black")), int(self.text("count-white"))

    def text(self, element_id: str) -> str:
        return self.driver.find_element(By.ID, element_id).text

    def moves_listed(self) -> list[str]:
        return [e.text.split(".", 1)[1] for e in self.driver.find_elements(By.CSS_SELECTOR, "#moves .ply")[1:]]


def check_drawn(page: Page, board) -> None:
    assert page.board() == board
    assert page.counts() == score(board)


def test_play_hint_undo_move_list_and_load(page):
    game = page.settle()
    assert game["side"] == "black" and sorted(page.squares("legal")) == ["c4", "d3", "e6", "f5"]
    board, player = start_board(), BLACK
    check_drawn(page, board)

    # Three moves by clicking; the engine answers each at depth 2.
    for _ in range(3):
        move = page.squares("legal")[0]
        page.click(f'.sq[data-sq="{move}"]')
        game = page.settle()
        play(board, player, parse_square(move))
        reply = game["answer"]["move"]
        turned = play(board, opponent(player), parse_square(reply))
        check_drawn(page, board)
        assert page.squares("last") == [reply]
        assert sorted(page.squares("turned")) == sorted(game["turned"]) and len(turned) == len(game["turned"])
        assert f"Engine (white) plays {reply}: " in page.text("answer")
        assert page.text("status") == "Black to move"
    assert len(page.moves_listed()) == 6
    # After each answer the page analysed the new moves: a point for every position, the start's too.
    assert len(page.driver.find_elements(By.CSS_SELECTOR, "#graph .point")) == 7
    assert game["analysis"]["depth"] == 2 and None not in game["graph"]

    # Hints: a value on every legal square, the equally best marked, as the server computed them.
    page.click("#hint-toggle")
    game = page.settle()
    hints = {h["square"]: h for h in game["hints"]}
    shown = {
        e.find_element(By.XPATH, "..").get_attribute("data-sq"): e.text
        for e in page.driver.find_elements(By.CSS_SELECTOR, ".sq .hint")
    }
    assert shown == {square: h["text"] for square, h in hints.items()}
    assert set(shown) == set(page.squares("legal"))
    assert sorted(page.squares("best")) == sorted(s for s, h in hints.items() if h["best"]) != []

    # Undo takes back the engine's answer with the move it answered.
    page.click("#undo")
    game = page.settle()
    assert game["ply"] == 4 and game["side"] == "black"
    assert page.driver.find_element(By.CSS_SELECTOR, "#moves .ply.current").get_attribute("data-ply") == "4"
    assert len(page.driver.find_elements(By.CSS_SELECTOR, "#moves .ply.future")) == 2
    assert page.text("status") == "Black to move" and page.driver.find_elements(By.CSS_SELECTOR, ".sq .hint")

    # The move list goes to any position: the start, then the end again.
    page.click('#moves .ply[data-ply="0"]')
    page.settle()
    check_drawn(page, start_board())
    assert page.squares("last") == []
    page.click('#moves .ply[data-ply="6"]')
    page.settle()
    check_drawn(page, board)

    # The GGF download is the game on the page.
    with urllib.request.urlopen(page.driver.find_element(By.ID, "download").get_attribute("href")) as r:
        record = parse_game(r.read().decode())
    assert format_moves(record.game.moves()) == " ".join(page.moves_listed())

    # Loading a record shows its last position, its moves and its position line.
    page.driver.find_element(By.ID, "record").send_keys(RECORD)
    page.click("#load")
    game = page.settle()
    loaded = parse_game(RECORD).game
    check_drawn(page, loaded.board)
    assert page.moves_listed() == ["f5", "d6", "c3", "d3", "c4"]
    assert page.squares("last") == ["c4"]
    assert page.driver.find_element(By.ID, "position").get_attribute("value") == loaded.position_line()
    assert page.text("status").startswith("White (engine) to move")

    SCREENSHOT.parent.mkdir(exist_ok=True)
    page.js("window.scrollTo(0, 0)")
    page.driver.save_screenshot(str(SCREENSHOT))


# 24 moves, the engine's best at depth 3 but for black's h2 at move 19, which gives away a corner.
BLUNDERS = "d3 c5 e6 d2 c2 f3 d1 f5 g6 g5 d6 e3 e2 f2 g3 f4 h6 h3 h2 h1 f6 h4 g4 h5"


def test_a_loaded_game_is_analysed_on_the_graph(page):
    record = page.driver.find_element(By.ID, "record")
    record.clear()
    record.send_keys(BLUNDERS)
    page.click("#load")
    game = page.settle()
    moves = game["analysis"]["moves"]
    assert [m["move"] for m in moves] == BLUNDERS.split()
    # One point per position, at the values of the analysis: discs, black's view, as the terminal's.
    points = page.js("return [...document.querySelectorAll('#graph .point')].map(c => Number(c.dataset.ply))")
    assert points == list(range(25)) and game["graph"][1:] == [m["discs"] for m in moves]
    mistakes = [m for m in moves if m["mistake"]]
    assert ("black", "h2") in {(m["side"], m["move"]) for m in mistakes}
    # Each mistake is marked on its point in its side's colour, and labelled with its move.
    marks = page.js("""return [...document.querySelectorAll('#graph circle.mistake')].map(c => [
        Number(c.dataset.ply), c.getAttribute('class'),
        document.querySelector(`#graph text.mark[data-ply="${c.dataset.ply}"]`).textContent])""")
    assert marks == [[m["n"], f"mistake by-{m['side']}", f"{m['n']}.{m['move']}"] for m in mistakes]
    fills = page.js("return [...document.querySelectorAll('#graph circle.mistake')].map(c => getComputedStyle(c).fill)")
    assert fills == [{"black": "rgb(17, 17, 17)", "white": "rgb(255, 255, 255)"}[m["side"]] for m in mistakes]
    # No label covers a point, or another label.
    overlaps = page.js("""
        const box = (e) => e.getBBox();
        const meet = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
        const labels = [...document.querySelectorAll('#graph text.mark')].map(box);
        const dots = [...document.querySelectorAll('#graph circle')].map(box);
        const hits = [];
        labels.forEach((l, i) => {
          dots.forEach((d) => { if (meet(l, d)) hits.push(['point', i]); });
          labels.forEach((m, j) => { if (j > i && meet(l, m)) hits.push(['label', i, j]); });
        });
        return hits;""")
    assert overlaps == []
    # The move list carries the analysis: the mistakes are marked there too.
    flagged = page.js("return [...document.querySelectorAll('#moves .ply.mistake')].map(b => Number(b.dataset.ply))")
    assert flagged == [m["n"] for m in mistakes]


def test_while_the_engine_thinks_the_page_takes_no_input(page, tmp_path):
    page.click("#mode-time")
    seconds = page.driver.find_element(By.ID, "seconds")
    seconds.clear()
    seconds.send_keys("0.5")
    page.click("#new")
    page.settle()
    # Both clicks in one script, so the second comes while the first is still out, however
    # fast the engine answers; the observer keeps every status shown meanwhile.
    assert not page.driver.find_element(By.ID, "stop").is_displayed()
    busy = page.js("""
        window.shown = [];
        const note = () => shown.push([$('status').textContent, $('stop').hidden]);
        new MutationObserver(note).observe($('status'), {childList: true, characterData: true, subtree: true});
        new MutationObserver(note).observe($('stop'), {attributes: true});
        document.querySelector('.sq[data-sq="d3"]').click();
        document.querySelector('.sq[data-sq="c4"]').click();
        return document.body.classList.contains('busy');""")
    game = page.settle()
    # Stop is offered while the engine thinks, and only then.
    assert busy and ["The engine (white) is thinking…", False] in page.js("return shown")
    assert not page.driver.find_element(By.ID, "stop").is_displayed()
    assert game["ply"] == 2 and game["line"][0]["move"] == "d3" and game["answer"]["side"] == "white"
    assert page.text("error") == ""
    page.click("#mode-depth")

    # A move list from a file.
    moves = tmp_path / "opening.txt"
    moves.write_text("1. f5 d6 2. c3\n")
    page.driver.find_element(By.ID, "file").send_keys(str(moves))
    page.settle()
    assert page.moves_listed() == ["f5", "d6", "c3"]


def test_the_depth_box_keeps_to_the_servers_limit(page):
    page.click("#new")
    page.settle()
    box = page.driver.find_element(By.ID, "depth")
    assert box.get_attribute("max") == "3" and box.get_attribute("value") == "2"
    box.clear()
    box.send_keys("60")
    page.click("#engine-move")
    game = page.settle()
    assert game["answer"]["depth"] == 3 and box.get_attribute("value") == "3"
    assert page.text("error") == ""
    box.clear()
    box.send_keys("2")


@pytest.mark.skipif(not hasattr(_core, "search"), reason="needs the stoppable search")
def test_stop_ends_a_long_search_and_the_server_answers_meanwhile(browser, tmp_path):
    served = Served(tmp_path, "--depth", "2")
    try:
        browser.get(served.url + "/")
        page = Page(browser, served)
        page.settle()
        page.click("#mode-time")
        seconds = browser.find_element(By.ID, "seconds")
        seconds.clear()
        seconds.send_keys("60")
        page.click('.sq[data-sq="d3"]')
        WebDriverWait(browser, WAIT_SECONDS).until(lambda d: d.find_element(By.ID, "stop").is_displayed())
        # The status line follows the search: its last finished depth, best move and value.
        WebDriverWait(browser, WAIT_SECONDS).until(
            lambda d: re.search(r"thinking… depth \d+: [a-h][1-8] ", d.find_element(By.ID, "status").text)
        )
        time.sleep(0.5)
        asked = time.monotonic()
        with urllib.request.urlopen(served.url + "/api/config", timeout=10) as r:
            assert r.status == 200
        answered = time.monotonic() - asked
        # Bounds that a loaded machine keeps, far below the 60 s search that a server held by it
        # would wait for.
        assert answered < 10, f"the server took {answered:.3f} s to answer during the search"
        stopped = time.monotonic()
        page.click("#stop")
        WebDriverWait(browser, WAIT_SECONDS, poll_frequency=0.02).until(
            lambda d: d.execute_script("return game.ply") == 2
        )
        arrived = time.monotonic() - stopped
        assert arrived < 10, f"the engine's move came {arrived:.3f} s after Stop"
        game = page.settle()
        assert game["answer"]["side"] == "white" and game["answer"]["depth"] >= 1
        assert not browser.find_element(By.ID, "stop").is_displayed() and page.text("error") == ""
    finally:
        code, _, err = served.stop()
    assert code == 143, err
