import math

import pytest

from tavrin.rules import BLACK, WHITE
from tavrin.values import format_value, mover_score, parse_size, size_name


@pytest.mark.parametrize(
    ("value", "finished", "text"),
    [
        (8.1649, False, "black +8.16"),
        (-5.5625000000000036, False, "white +5.56"),
        (-0.5, False, "white +0.50"),
        (0.004, False, "even"),
        (-0.004, False, "even"),
        (0.0, False, "even"),
        (0.0, True, "draw"),
        (100011.0, False, "black wins by 11"),
        (-100003.0, False, "white wins by 3"),
        (100064.0, False, "black wins by 64"),
        (399.999, False, "black +400.00"),
        (math.inf, False, "black wins"),
        (math.nan, False, "unknown"),
    ],
)
def test_values_as_players_read_them(value, finished, text):
    assert format_value(value, finished) == text


@pytest.mark.parametrize(
    ("value", "player", "score"),
    [
        (12.345, BLACK, 12.35),  # on the two decimals shown
        (-12.345, WHITE, 12.35),
        (100011.0, BLACK, 11.0),  # discs, not 100000s
        (100001.0, WHITE, -1.0),  # a finished game lost by one disc
    ],
)
def test_mover_scores(value, player, score):
    assert mover_score(value, player) == score


@pytest.mark.parametrize(
    ("size", "name"),
    [
        (0, "0 bytes"),
        (1000, "1,000 bytes"),
        (2**10, "1K"),
        (3 * 2**20, "3M"),
        (2**30, "1G"),
        (5 * 2**40, "5T"),
        (2**20 + 1, "1,048,577 bytes (1.0 MiB)"),
        (1536 * 2**20 + 7, "1,610,612,743 bytes (1536.0 MiB)"),
        (64 * 2**20 - 1, "67,108,863 bytes (64.0 MiB)"),
    ],
)
def test_a_size_is_written_in_whole_units_or_bytes_and_read_back(size, name):
    assert size_name(size) == name
    # Every name reads back as the same number of bytes, but the rounded MiB beside the bytes.
    assert parse_size(name.split(" (")[0].replace(",", "").removesuffix(" bytes")) == size


@pytest.mark.parametrize("text", ["", "G", "2X", "-1G", "1e9", "1,000", "8E", "8388608T"])
def test_what_is_not_a_size_is_refused(text):
    with pytest.raises(ValueError, match="size"):
        parse_size(text)
