#!/usr/bin/python3
"""Makes the man page from the README: its first paragraphs give the
description, its Usage section the synopsis and the usage items.

    manpage.py README.md VERSION > setpoint_link.1
"""

import re
import sys


def inline(text):
    """Markdown emphasis and code to roff fonts; roff's own characters escaped."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"\*\*(.+?)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"`(.+?)`", r"\\fB\1\\fR", text)
    return text.replace("-", "\\-")


def line_safe(text):
    # A roff line must not start with a control character.
    return "\\&" + text if text[:1] in ".'" else text


def sections(markdown):
    """Title paragraphs (before the first '## ') and the named sections."""
    parts = re.split(r"^## ", markdown, flags=re.M)
    named = {}
    for part in parts[1:]:
        title, _, body = part.partition("\n")
        named[title.strip()] = body
    return parts[0], named


def blocks(body):
    """Paragraphs, list items (joined over their continuation lines) and
    indented code lines, in order."""
    out, current = [], None
    for raw in body.split("\n"):
        if raw.startswith("    ") and raw.strip():
            out.append(("code", raw.strip()))
            current = None
        elif not raw.strip():
            current = None
        elif re.match(r"^(- |\d+\. )", raw):
            current = ["item", re.sub(r"^(- |\d+\. )", "", raw)]
            out.append(current)
        elif current is not None:
            current[1] += " " + raw.strip()
        else:
            current = ["para", raw.strip()]
            out.append(current)
    return out


def render(kind_text_pairs):
    lines = []
    for kind, text in kind_text_pairs:
        if kind == "code":
            lines += [".PP", ".B " + inline(text)]
        elif kind == "item":
            lines += [".IP \\(bu 2", line_safe(inline(text))]
        else:
            lines += [".PP", line_safe(inline(text))]
    return lines


def main():
    readme, version = sys.argv[1], sys.argv[2]
    with open(readme) as source:
        head, named = sections(source.read())
    intro = [b for b in blocks(head) if not (b[0] == "para" and b[1].startswith("# "))]
    usage = blocks(named["Usage"])
    synopsis = [text for kind, text in usage if kind == "code"]
    items = [b for b in usage if b[0] != "code"]
    page = [
        f'.TH SETPOINT_LINK 1 "" "setpoint_link {version}" "User Commands"',
        ".SH NAME",
        "setpoint_link \\- send motion setpoints over the serial line, then serve a framed TCP link",
        ".SH SYNOPSIS",
        *[".B " + inline(text) for text in synopsis],
        ".SH DESCRIPTION",
        *render(intro),
        ".SH USAGE",
        *render(items),
    ]
    print("\n".join(page))


if __name__ == "__main__":
    main()
