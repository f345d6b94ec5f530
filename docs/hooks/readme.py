"""mkdocs hook: the home page is the README, so that the two never say different things.

The page's `<!-- readme -->` line becomes README.md, with its links into docs/ made relative to
the site and its link to the license file, which is not part of the site, made plain text."""

from pathlib import Path

PLACEHOLDER = "<!-- readme -->"


def on_page_markdown(markdown: str, page, config, files) -> str:
    if page.file.src_uri != "index.md" or PLACEHOLDER not in markdown:
        return markdown
    readme = (Path(config["config_file_path"]).parent / "README.md").read_text(encoding="utf-8")
    readme = readme.replace("](docs/", "](").replace("[MIT License](LICENSE)", "MIT License")
    return markdown.replace(PLACEHOLDER, readme)
