"""The man page made from the manual (doc/manual.md): every section of a
manual, text that survives roff unchanged, and a clear stop when the
manual lacks a part."""

import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "doc" / "manpage.py"
MANUAL = ROOT / "doc" / "manual.md"
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEYS", "OUTPUT", "EXIT STATUS",
            "FILES", "NOTES", "SECURITY", "EXAMPLES", "SEE ALSO"]

# The smallest manual that holds every part the page takes.
MINIMAL = """\
# setpoint_link(1)

Intro paragraph.

## Synopsis

    setpoint_link [PORT]

## Options

- `PORT`: the port.

## Keys

- `e`: exit.

## Output

### Start-up

The start.

## Exit status

- 0: after `e`.

## Files

- `/dev/ttyAMA0`

## Notes

- A busy core.

## Security

Trusted networks only.

## Examples

    setpoint_link 10002
"""


def make_page(tmp_path, markdown, *device):
    manual = tmp_path / "manual.md"
    manual.write_text(markdown, encoding="utf-8")
    return subprocess.run(["/usr/bin/python3", str(TOOL), str(manual), "9.9.9", *device],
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


def test_the_manual_makes_a_whole_man_page(tmp_path):
    made = make_page(tmp_path, MANUAL.read_text(encoding="utf-8"))
    assert made.returncode == 0, made.stderr
    headings = [line[4:].strip('"') for line in made.stdout.splitlines()
                if line.startswith(".SH ")]
    assert headings == SECTIONS
    text, warnings = rendered(made.stdout)
    assert warnings == ""
    sections = page_sections(made.stdout)
    synopsis, _ = rendered(".TH T 1\n.SH SYNOPSIS\n" + sections["SYNOPSIS"])
    assert [line.strip() for line in synopsis.splitlines() if "setpoint_link " in line] == [
        "setpoint_link [PORT]", "setpoint_link --help", "setpoint_link --version"]


@pytest.mark.parametrize("section", ["DESCRIPTION", "OUTPUT", "FILES"])
def test_the_page_names_the_device_the_build_was_made_for(tmp_path, section):
    manual = MANUAL.read_text(encoding="utf-8")
    made = make_page(tmp_path, manual, "/dev/ttyS1")
    assert made.returncode == 0, made.stderr
    text = page_sections(made.stdout)[section]
    assert "/dev/ttyS1" in text
    assert "/dev/ttyAMA0" not in text
    default = page_sections(make_page(tmp_path, manual).stdout)[section]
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
    ("## Options\n\n- `PORT`: the port.\n", "no section '## Options'"),
    ("## Security\n\nTrusted networks only.\n", "no section '## Security'"),
    ("## Notes\n\n- A busy core.\n", "no section '## Notes'"),
    ("    setpoint_link [PORT]\n", "no command line in '## Synopsis'"),
])
def test_a_missing_part_stops_with_its_name(tmp_path, cut, named):
    assert cut in MINIMAL
    made = make_page(tmp_path, MINIMAL.replace(cut, ""))
    assert made.returncode != 0
    assert made.stdout == ""
    assert made.stderr.splitlines() == [made.stderr.strip()]
    assert named in made.stderr
