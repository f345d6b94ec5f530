import io
import re

import pytest

from tavrin.display import draw_board, use_colour
from tavrin.game import Game
from tavrin.notation import parse_moves


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    ("stream", "no_color", "colour"),
    [(Terminal(), None, True), (Terminal(), "1", False), (io.StringIO(), None, False), (Terminal(), "", True)],
)
def test_colour_only_on_a_terminal_without_no_color(monkeypatch, stream, no_color, colour):
    if no_color is None:
        monkeypatch.delenv("NO_COLOR", raising=False)
    else:
        monkeypatch.setenv("NO_COLOR", no_color)
    assert use_colour(stream) is colour


def test_last_move_in_brackets_and_turned_discs_in_lower_case():
    game = Game.from_moves(parse_moves("f5d6c3"))  # c3 turns d4
    last = game.last()
    plain = draw_board(game.board, game.legal_moves(), last.move, last.turned).splitlines()
    assert plain[3] == "  3 . .[X]* . * . . 3"
    assert plain[4] == "  4 . . . x X * . . 4"
    coloured = draw_board(game.board, game.legal_moves(), last.move, last.turned, colour=True)
    assert "\033[" in coloured
    # Colour adds escapes and changes nothing else.
    assert re.sub(r"\033\[[\d;]*m", "", coloured).splitlines() == plain
