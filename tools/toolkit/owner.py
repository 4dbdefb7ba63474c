"""Owner marks: "PID:START", the process that made something and its start
time, so that a killed owner is told from a later process that got its
number. Directories that carry a mark in a file of their own are cleared
by the next run once their owner is gone."""

import os
import re
import shutil
import tempfile

from . import proc

FORM = re.compile(r"(\d+):(\d+)")
MARK_FILE = "owner"


def mark():
    pid = os.getpid()
    return f"{pid}:{proc.start_time(pid)}"


def is_live(found):
    return proc.start_time(int(found[1])) == int(found[2])


def _owner_is_gone(path):
    """True when the directory `path` holds a mark whose owner has ended.
    A directory without a readable mark is not judged."""
    try:
        with open(os.path.join(path, MARK_FILE)) as text:
            found = FORM.fullmatch(text.read().strip())
    except OSError:
        return False
    return found is not None and not is_live(found)


def clear_left_behind(parent, prefix):
    """The paths removed: this user's whose owner is gone."""
    removed = []
    try:
        names = os.listdir(parent)
    except OSError:
        return removed
    for name in names:
        path = os.path.join(parent, name)
        if not name.startswith(prefix) or os.path.islink(path):
            continue
        try:
            if os.stat(path).st_uid != os.getuid():
                continue
        except OSError:
            continue
        if _owner_is_gone(path):
            shutil.rmtree(path, ignore_errors=True)
            removed.append(path)
    return removed


def make_marked_dir(parent, prefix):
    clear_left_behind(parent, prefix)
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    with open(os.path.join(path, MARK_FILE), "w") as text:
        text.write(mark() + "\n")
    return path
