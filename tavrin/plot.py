"""The value over a game as a picture (PNG or SVG by the file's extension), for `analyze --plot`."""

from pathlib import Path

from .game import Game
from .review import MoveReview
from .values import format_value, is_finished

# Values of finished games (100000 and more) are drawn at the edge of the
# others, so the middle game keeps its scale; their labels give the discs.
_EDGE_MARGIN = 1.15
_SMALLEST_EDGE = 10.0


def plot_game(game: Game, reviews: list[MoveReview], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")  # files only: no display is needed or wanted
    import matplotlib.pyplot as plt

    numbers = [r.number for r in reviews]
    values = [r.value for r in reviews]
    plain = [abs(v) for v in values if not is_finished(v)]
    edge = max(_SMALLEST_EDGE, max(plain, default=0.0) * _EDGE_MARGIN)

    def clip(v: float) -> float:
        return (edge if v > 0 else -edge) if is_finished(v) else v

    shown = [clip(v) for v in values]
    figure, axes = plt.subplots(figsize=(8, 3.6), dpi=100)
    try:
        axes.axhline(0, color="0.6", linewidth=0.8)
        axes.fill_between(numbers, shown, 0, where=[v >= 0 for v in shown], color="0.15", alpha=0.18,
                          interpolate=True, step="mid", label="black ahead")
        axes.fill_between(numbers, shown, 0, where=[v <= 0 for v in shown], color="tab:orange", alpha=0.25,
                          interpolate=True, step="mid", label="white ahead")
        axes.plot(numbers, shown, color="0.1", linewidth=1.2, drawstyle="steps-mid")
        best = [clip(r.best_value) for r in reviews]
        axes.plot(numbers, best, color="tab:blue", linewidth=0.8, linestyle=":", drawstyle="steps-mid",
                  label="best move's value")
        mistakes = [r for r in reviews if r.mistake]
        if mistakes:
            axes.scatter([r.number for r in mistakes], [clip(r.value) for r in mistakes], color="tab:red",
                         zorder=3, s=22, label="mistake")
        finished = [r for r in reviews if is_finished(r.value)]
        if finished:
            axes.scatter([r.number for r in finished], [clip(r.value) for r in finished], marker="s",
                         color="0.3", s=10, zorder=3, label="game's end in sight (clipped)")
            last = finished[-1]
            axes.annotate(format_value(last.value, finished=True), (last.number, clip(last.value)), textcoords="offset points", xytext=(-4, -12
                          if last.value > 0 else 8), ha="right", fontsize=8)
        axes.set_xlim(0.5, max(len(game.plies), 1) + 0.5)
        axes.set_ylim(-edge * 1.08, edge * 1.08)
        axes.set_xlabel("move")
        axes.set_ylabel("value (black's view)")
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
