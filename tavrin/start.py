"""Where a game starts: a game to go on from, with the tags of the record it came from."""

from dataclasses import dataclass, field

from .game import Game


@dataclass
class Start:
    """A game to go on from, and the tags of the record it came from (empty otherwise)."""

    game: Game = field(default_factory=Game)
    tags: dict[str, str] = field(default_factory=dict)
    given: bool = False  # the user named a start (a position, moves or a record)
