"""The value over a game as a picture (PNG or SVG by the file's extension), for `analyze --plot`.

The same values as the terminal's: discs, the final margin expected, black's
view, one analysis depth throughout.  Mistakes are marked in the colour of the
side that made them and labelled with the move in a band of their own, black's
above every point and white's below, so that no label covers a point."""

from pathlib import Path

from .game import Game
from .notation import square_name
from .review import MoveReview
from .rules import BLACK

# The bands of labels, as a share of the height of the values' range.
_BAND = 0.22
_SMALLEST_EDGE = 10.0
_COLOURS = {BLACK: "0.05", 2: "white"}


def _rows(marks: list[MoveReview], width: float) -> list[int]:
    """A row (0 or 1) for each label so that labels of one band do not run into each other."""
    ends = [-1e9, -1e9]
    rows = []
    for mark in marks:
        free = [r for r in (0, 1) if mark.number - width > ends[r]]
        row = free[0] if free else min((0, 1), key=lambda r: ends[r])
        ends[row] = mark.number + width
        rows.append(row)
    return rows


def plot_game(game: Game, reviews: list[MoveReview], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")  # files only: no display is needed or wanted
    import matplotlib.pyplot as plt

    numbers = [r.number for r in reviews]
    shown = [r.value.discs for r in reviews]
    best = [r.best_value.discs for r in reviews]
    edge = min(64.0, max([_SMALLEST_EDGE, *map(abs, shown), *map(abs, best)]) * 1.1)
    band = edge * _BAND
    figure, axes = plt.subplots(figsize=(8, 3.8), dpi=100)
    try:
        axes.axhline(0, color="0.6", linewidth=0.8)
        axes.fill_between(
            numbers,
            shown,
            0,
            where=[v >= 0 for v in shown],
            color="0.15",
            alpha=0.18,
            interpolate=True,
            step="mid",
            label="black ahead",
        )
        axes.fill_between(
            numbers,
            shown,
            0,
            where=[v <= 0 for v in shown],
            color="tab:orange",
            alpha=0.25,
            interpolate=True,
            step="mid",
            label="white ahead",
        )
        axes.plot(numbers, shown, color="0.1", linewidth=1.2, drawstyle="steps-mid")
        axes.plot(
            numbers,
            best,
            color="tab:blue",
            linewidth=0.8,
            linestyle=":",
            drawstyle="steps-mid",
            label="best move's value",
        )
        exact = [r for r in reviews if r.exact]
        if exact:
            axes.scatter(
                [r.number for r in exact],
                [r.value.discs for r in exact],
                marker="s",
                color="0.3",
                s=10,
                zorder=3,
                label="solved exactly",
            )
        span = max(len(game.plies), 1)
        for player in (BLACK, 2):
            marks = [r for r in reviews if r.mistake and r.player == player]
            if not marks:
                continue
            axes.scatter(
                [r.number for r in marks],
                [r.value.discs for r in marks],
                color=_COLOURS[player],
                edgecolors="tab:red",
                linewidths=1.2,
                zorder=4,
                s=30,
                label=f"{'black' if player == BLACK else 'white'}'s mistake",
            )
            sign = 1 if player == BLACK else -1
            for mark, row in zip(marks, _rows(marks, span / 40)):
                y = sign * (edge + band * (0.3 + 0.4 * row))
                axes.annotate(
                    f"{mark.number}.{square_name(mark.move)}",
                    (mark.number, mark.value.discs),
                    xytext=(mark.number, y),
                    ha="center",
                    va="center",
                    fontsize=7,
                    color="0.05" if player == BLACK else "tab:brown",
                    fontweight="bold",
                    arrowprops={
                        "arrowstyle": "-",
                        "color": "tab:red",
                        "linewidth": 0.6,
                        "linestyle": ":",
                        "shrinkA": 5,
                        "shrinkB": 4,
                    },
                )
        axes.set_xlim(0.5, span + 0.5)
        axes.set_ylim(-edge - band, edge + band)
        for y in (edge, -edge):
            axes.axhline(y, color="0.85", linewidth=0.6)
        axes.set_xlabel("move")
        axes.set_ylabel("discs (black's view)")
        # Above the axes, where no value can hide under it.
        axes.legend(loc="lower left", bbox_to_anchor=(0, 1.0), fontsize=7, ncols=5, frameon=False)
        figure.tight_layout()
        path.parent.mkdir(parents=True, exist_ok=True)
        # Written beside the target and renamed over it, so a failure leaves no half picture.
        temporary = path.with_name(f".{path.name}.part")
        try:
            figure.savefig(temporary, format=path.suffix.lower().lstrip("."))
            temporary.replace(path)
        finally:
            temporary.unlink(missing_ok=True)
    finally:
        plt.close(figure)
