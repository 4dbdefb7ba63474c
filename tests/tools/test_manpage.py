"""The man page made from the README: every section of a manual, text that
survives roff unchanged, and a clear stop when the README lacks a part."""

import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "doc" / "manpage.py"
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEYS", "OUTPUT", "EXIT STATUS",
            "FILES", "NOTES", "SECURITY", "EXAMPLES", "SEE ALSO"]

# The smallest README that holds every part the page takes.
MINIMAL = """\
# setpoint_link

Intro paragraph.

## Usage

    setpoint_link [PORT]

### Options

- `PORT`: the port.

### Keys

- `e`: exit.

### Exit status

- 0: after `e`.

### Examples

    setpoint_link 10002

## What you see

### Start-up

The start.

## Security

Trusted networks only.

## For the board

### Files

- `/dev/ttyAMA0`

### Notes

- A busy core.
"""


def make_page(tmp_path, markdown, *device):
    readme = tmp_path / "README.md"
    readme.write_text(markdown, encoding="utf-8")
    return subprocess.run(["/usr/bin/python3", str(TOOL), str(readme), "9.9.9", *device],
                          capture_output=True, text=True, timeout=60)


def page_sections(roff):
    """The roff text of each ".SH" section, by title."""
    sections = {}
    for part in roff.split("\n.SH ")[1:]:
        title, _, text = part.partition("\n")
        sections[title.strip('"')] = text
    return sections


def rendered(roff):
    """The page as a reader sees it, and groff's warnings."""
    result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P", "-cbou"], input=roff,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout, result.stderr


def test_the_readme_makes_a_whole_manual(tmp_path):
    made = make_page(tmp_path, (ROOT / "README.md").read_text(encoding="utf-8"))
    assert made.returncode == 0, made.stderr
    headings = [line[4:].strip('"') for line in made.stdout.splitlines()
                if line.startswith(".SH ")]
    assert headings == SECTIONS
    text, warnings = rendered(made.stdout)
    assert warnings == ""
    assert "setpoint_link [PORT]" in text


@pytest.mark.parametrize("section", ["DESCRIPTION", "OUTPUT", "FILES"])
def test_the_page_names_the_device_the_build_was_made_for(tmp_path, section):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    made = make_page(tmp_path, readme, "/dev/ttyS1")
    assert made.returncode == 0, made.stderr
    text = page_sections(made.stdout)[section]
    assert "/dev/ttyS1" in text
    assert "/dev/ttyAMA0" not in text
    default = page_sections(make_page(tmp_path, readme).stdout)[section]
    assert default == text.replace("/dev/ttyS1", "/dev/ttyAMA0")


def test_text_comes_through_roff_unchanged(tmp_path):
    markdown = MINIMAL.replace("Intro paragraph.", """\
Intro with `code-name`, **bold** and a [link](http://example.invalid) in it,
na\u00efve text, a backslash \\ and a paragraph that begins with a point:

.OK is text.

    ...OK
    'quoted
    printf '\\375a\\000b\\377' | python3 tools/link_client.py --raw -
""")
    made = make_page(tmp_path, markdown)
    assert made.returncode == 0, made.stderr
    text, warnings = rendered(made.stdout)
    assert warnings == ""
    flat = " ".join(text.split())
    for expected in ["Intro with code-name, bold and a link in it,", "na\u00efve text",
                     "a backslash \\ and", ".OK is text.", "...OK", "'quoted",
                     "printf '\\375a\\000b\\377' | python3 tools/link_client.py --raw -"]:
        assert expected in flat


@pytest.mark.parametrize("cut,named", [
    ("### Options\n\n- `PORT`: the port.\n", "'### Options' in '## Usage'"),
    ("## Security\n\nTrusted networks only.\n", "'## Security'"),
    ("### Notes\n\n- A busy core.\n", "'### Notes' in '## For the board'"),
    ("    setpoint_link [PORT]\n", "no command line in '## Usage'"),
])
def test_a_missing_part_stops_with_its_name(tmp_path, cut, named):
    assert cut in MINIMAL
    made = make_page(tmp_path, MINIMAL.replace(cut, ""))
    assert made.returncode != 0
    assert made.stdout == ""
    assert made.stderr.splitlines() == [made.stderr.strip()]
    assert named in made.stderr
