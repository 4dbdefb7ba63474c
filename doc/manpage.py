#!/usr/bin/python3
"""Makes the man page from the manual, doc/manual.md, so that the two never
drift apart.

    usage: manpage.py doc/manual.md VERSION [DEVICE] > setpoint_link.1

Each page section comes from the manual's "## " section of the same name
(PAGE below); its "### " headings become sub-sections of the page. The
synopsis is the code block of "## Synopsis". A manual that lacks one of
them stops the build with a line that names it.

The manual describes the default build, whose serial device is
/dev/ttyAMA0. DEVICE is the device the build was made for: the sections
that name the build's device name DEVICE in its place.
"""

import re
import sys

NAME_LINE = ("setpoint_link \\- send motion setpoints over the serial line, "
             "then serve a framed TCP link")

# Page section, and the manual's "## " section that holds its text. None:
# the paragraphs under the title.
PAGE = [
    ("DESCRIPTION", None),
    ("OPTIONS", "Options"),
    ("KEYS", "Keys"),
    ("OUTPUT", "Output"),
    ("EXIT STATUS", "Exit status"),
    ("FILES", "Files"),
    ("NOTES", "Notes"),
    ("SECURITY", "Security"),
    ("EXAMPLES", "Examples"),
]

# The serial device the manual names, and the page sections in which that
# path means the device of the build (elsewhere, as in the notes on the
# board's console, it stays the board's UART).
MANUAL_DEVICE = "/dev/ttyAMA0"
DEVICE_SECTIONS = {"DESCRIPTION", "OUTPUT", "FILES"}

SEE_ALSO = [
    ".BR stty (1),",
    ".BR ss (8),",
    ".BR agetty (8),",
    ".BR termios (3).",
    ".PP",
    "In the source tree: \\fBtools/link_client.py\\fR, a client that sends frames or raw "
    "bytes to the link server, and \\fBtools/vserial.py\\fR, a virtual serial line.",
]


class ManualError(Exception):
    pass


def inline(text):
    """Markdown emphasis, code and links to roff; roff's own characters and
    anything beyond ASCII escaped."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    text = re.sub(r"\*\*(.+?)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"`(.+?)`", r"\\fB\1\\fR", text)
    text = re.sub(r"(?<![\w*])\*([^*\s][^*]*?)\*(?![\w*])", r"\\fI\1\\fR", text)
    return escape_wide(text.replace("-", "\\-"))


def verbatim(text):
    """A code line for roff: only escaping, no fonts."""
    return line_safe(escape_wide(text.replace("\\", "\\e").replace("-", "\\-")))


def escape_wide(text):
    return "".join(c if ord(c) < 128 else f"\\[u{ord(c):04X}]" for c in text)


def line_safe(text):
    # A roff line must not start with a control character.
    return "\\&" + text if text[:1] in ".'" else text


def split_headings(body, marker):
    """The text before the first heading `marker` and a dict of the
    headed parts by title."""
    parts = re.split(rf"^{re.escape(marker)} ", body, flags=re.M)
    named = {}
    for part in parts[1:]:
        title, _, text = part.partition("\n")
        named[title.strip()] = text
    return parts[0], named


def blocks(body):
    """Paragraphs, list items (joined over their continuation lines), code
    blocks (runs of indented lines) and sub-headings ("### " or "#### "),
    in order."""
    out, current = [], None
    for raw in body.split("\n"):
        if raw.startswith("    ") and raw.strip() and (current is None or current[0] == "code"):
            if current is None:
                current = ["code", []]
                out.append(current)
            current[1].append(raw[4:])
        elif not raw.strip():
            current = None
        elif raw.startswith("#"):
            out.append(["heading", raw.lstrip("#").strip()])
            current = None
        elif re.match(r"^(- |\d+\. )", raw):
            current = ["item", re.sub(r"^(- |\d+\. )", "", raw)]
            out.append(current)
        elif current is not None and current[0] != "code":
            current[1] += " " + raw.strip()
        else:
            current = ["para", raw.strip()]
            out.append(current)
    return out


def render(body):
    lines = []
    for kind, content in blocks(body):
        if kind == "code":
            lines += [".PP", ".RS 4", ".nf", *[verbatim(code) for code in content], ".fi", ".RE"]
        elif kind == "heading":
            lines += [".SS " + inline(content)]
        elif kind == "item":
            lines += [".IP \\(bu 2", line_safe(inline(content))]
        else:
            lines += [".PP", line_safe(inline(content))]
    return lines


def take(head, named, section):
    """The manual's text for one page section; ManualError when it is
    missing."""
    if section is None:
        return "\n".join(line for line in head.split("\n") if not line.startswith("# "))
    if section not in named:
        raise ManualError(f"no section '## {section}'")
    return named[section]


def synopsis(named):
    commands = [content for kind, content in blocks(named.get("Synopsis", "")) if kind == "code"]
    if not commands:
        raise ManualError("no command line in '## Synopsis'")
    # One command a line: roff would fill them into one.
    lines = []
    for line in commands[0]:
        lines += [".br"] if lines else []
        lines.append(".B " + verbatim(line))
    return lines


def page(markdown, version, device=MANUAL_DEVICE):
    """The man page as roff text, for a build whose serial device is
    `device`; ManualError names what the manual lacks."""
    head, named = split_headings(markdown, "##")
    lines = [
        f'.TH SETPOINT_LINK 1 "" "setpoint_link {version}" "User Commands"',
        ".SH NAME", NAME_LINE,
        ".SH SYNOPSIS", *synopsis(named),
    ]
    for title, where in PAGE:
        text = take(head, named, where)
        if title in DEVICE_SECTIONS:
            text = text.replace(MANUAL_DEVICE, device)
        lines += [".SH " + title, *render(text)]
    lines += [".SH SEE ALSO", *SEE_ALSO]
    return "\n".join(lines) + "\n"


def refuse(message):
    """Ends with one line for a bad command line, status 2."""
    print(f"manpage.py: {message} (see --help)", file=sys.stderr)
    sys.exit(2)


def main():
    arguments = sys.argv[1:]
    if arguments[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return
    unknown = [argument for argument in arguments if argument.startswith("-")]
    if unknown:
        refuse(f"unknown option {unknown[0]!r}")
    if len(arguments) not in (2, 3):
        refuse("give MANUAL VERSION [DEVICE]")
    manual, version = arguments[0], arguments[1]
    device = arguments[2] if len(arguments) == 3 else MANUAL_DEVICE
    with open(manual, encoding="utf-8") as source:
        markdown = source.read()
    try:
        sys.stdout.write(page(markdown, version, device))
    except ManualError as error:
        sys.exit(f"manpage.py: {manual}: {error}")


if __name__ == "__main__":
    main()
