"""mkdocs hook: the changelog page lists the commits of the checkout the site is built from.

The page's `<!-- changes -->` line becomes one section a day, newest first, with the subject of
every commit of that day (merges left out: their branches' commits are listed). Built outside a
git checkout, the page says so instead."""

import itertools
import subprocess
from pathlib import Path

PLACEHOLDER = "<!-- changes -->"


def _changes(root: Path) -> str:
    try:
        log = subprocess.run(
            ["git", "log", "--no-merges", "--date=short", "--format=%ad%x09%h%x09%s"],
            cwd=root,
            capture_output=True,
            text=True,
            check=True,
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return "*(This copy of the documentation was built outside a git checkout: no history to list.)*"
    rows = [line.split("\t", 2) for line in log.splitlines() if line.count("\t") >= 2]
    sections = []
    for day, commits in itertools.groupby(rows, key=lambda row: row[0]):
        items = "\n".join(f"- {subject.replace('<', '&lt;')} (`{short}`)" for _, short, subject in commits)
        sections.append(f"## {day}\n\n{items}\n")
    return "\n".join(sections)


def on_page_markdown(markdown: str, page, config, files) -> str:
    if page.file.src_uri != "changelog.md" or PLACEHOLDER not in markdown:
        return markdown
    return markdown.replace(PLACEHOLDER, _changes(Path(config["config_file_path"]).parent))
