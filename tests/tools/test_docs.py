"""The README and the pages under doc/ as a reader follows them: every link
leads to a page and a heading that exist, and every file of the source
tree that they name is there (a file moved without its pages fails
here)."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "doc").glob("*.md"))]
LINK = re.compile(r"\[[^\]]+\]\(([^)\s]+)\)")
# A path of the source tree in code spans: a top directory of the project
# and a file name with an extension (build output is not looked for).
SOURCE_PATH = re.compile(
    r"(?<![\w./-])((?:tools|stages|tests|doc|bench|fuzz|cmake|app|netapi|serial_dev)"
    r"/[\w./-]*\w\.(?:sh|py|md|cpp|h|cmake))\b")


def anchor(heading):
    """The anchor that a Markdown renderer gives a heading (GitHub's rule:
    lower case, spaces to hyphens, other punctuation dropped)."""
    text = re.sub(r"[`*]", "", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(page):
    return {anchor(line.lstrip("#")) for line in page.read_text(encoding="utf-8").splitlines()
            if re.match(r"#+ ", line)}


def links(page):
    text = page.read_text(encoding="utf-8")
    return [target for target in LINK.findall(text) if not re.match(r"\w+:", target)]


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_every_link_leads_to_a_page_and_heading_that_exist(page):
    broken = []
    for target in links(page):
        path, _, fragment = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.is_file():
            broken.append(f"{target}: no file {linked}")
        elif fragment and fragment not in anchors(linked):
            broken.append(f"{target}: no heading #{fragment} in {linked.name}")
    assert broken == []


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_every_source_file_named_exists(page):
    named = set(SOURCE_PATH.findall(page.read_text(encoding="utf-8")))
    assert sorted(path for path in named if not (ROOT / path).exists()) == []


def test_every_page_is_reached_from_the_readme():
    readme = ROOT / "README.md"
    reached = {(readme.parent / target.partition("#")[0]).resolve() for target in links(readme)}
    assert sorted(str(page) for page in PAGES[1:] if page.resolve() not in reached) == []
