"""The board kit's one entry: the board's name comes in here, is resolved
to its record once, and the record is handed on.

    python3 -m board try [--board NAME] [PORT]    tools/board.sh: builds what
                                                 is missing, boots, runs
    python3 -m board run [--board NAME] [PORT]    boots the image built, runs
    python3 -m board image [--board NAME] [--refresh] [PACKAGE.deb]
                                                 tools/board/image.sh
    python3 -m board names                       the board names
    python3 -m board arch NAME                   the package's architecture
"""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys

from toolkit import owner
from toolkit.ports import port_is_free

from . import boards, terminal_run

DEFAULT_PORT = 10001
PREPARE_LOCK = "build/board-prepare.lock"
BOARD_USAGE = (f"usage: bash tools/board.sh [--board {'|'.join(boards.NAMES)}] [PORT]"
               "   (PORT from 1 to 65535)")
IMAGE_USAGE = "usage: tools/board/image.sh [--board NAME] [--refresh] [PACKAGE.deb]"
PORT_FORM = re.compile(r"[0-9]{1,5}")


class Refused(Exception):
    """A bad command line: the line to show on standard error, the status."""

    def __init__(self, line, status):
        super().__init__(line)
        self.status = status


def say(text):
    print(f"board.sh: {text}", file=sys.stderr, flush=True)


def board_help():
    width = max(map(len, boards.NAMES))
    lines = [f"  --board {record.name:<{width}}  {record.title}"
             for record in boards.RECORDS.values()]
    return "\n".join([BOARD_USAGE, *lines])


def parse_board_command(argv):
    """(record, port, the program's arguments) of board.sh's command line;
    None after --help; Refused for a bad one."""
    name, args = boards.DEFAULT, []
    rest = list(argv)
    while rest:
        word = rest.pop(0)
        if word in ("-h", "--help"):
            print(board_help())
            return None
        if word == "--board":
            if not rest or rest[0] not in boards.RECORDS:
                raise Refused(f"board.sh: --board takes {boards.names_text()} ({BOARD_USAGE})", 2)
            name = rest.pop(0)
        elif word.startswith("-"):
            raise Refused(f"board.sh: unknown option '{word}' ({BOARD_USAGE})", 2)
        else:
            args.append(word)
    if len(args) > 1 or (args and not (PORT_FORM.fullmatch(args[0])
                                       and 1 <= int(args[0], 10) <= 65535)):
        raise Refused(BOARD_USAGE, 2)
    port = int(args[0], 10) if args else DEFAULT_PORT
    return boards.RECORDS[name], port, args


def parse_image_command(argv):
    """(record, refresh, package path or None) of image.sh's command line;
    None after --help; Refused for a bad one."""
    name, refresh, package = boards.DEFAULT, os.environ.get("BOARD_REFRESH") or "0", None
    rest = list(argv)
    while rest:
        word = rest.pop(0)
        if word == "--help":
            print(IMAGE_USAGE)
            return None
        if word == "--board":
            if not rest:
                raise Refused(f"board image: --board needs a board: {' '.join(boards.NAMES)}", 1)
            name = rest.pop(0)
        elif word == "--refresh":
            refresh = "1"
        elif word.startswith("-"):
            raise Refused(f"board image: unknown option '{word}' ({IMAGE_USAGE})", 1)
        elif package is not None:
            raise Refused(f"board image: one package only ({IMAGE_USAGE})", 1)
        else:
            package = word
    if name not in boards.RECORDS:
        raise Refused(f"board image: unknown board '{name}' (expected: {boards.names_text()})", 1)
    return boards.RECORDS[name], refresh, package


def shell_status(returncode):
    return returncode if returncode >= 0 else 128 - returncode


def build_image(record, refresh="0", package=None):
    """The work directory carries an owner mark, so that one a killed run
    left is cleared by the next."""
    os.makedirs(record.image_dir, exist_ok=True)
    work = owner.make_marked_dir(record.image_dir, "work.")
    command = ["bash", "tools/board/build_image.sh", refresh, *([package] if package else [])]
    # dpkg, which builds the image, looks for its helpers on the PATH, and a
    # normal user's PATH lacks the directories that hold them.
    env = dict(os.environ, PATH=os.environ["PATH"] + ":/usr/sbin:/sbin",
               BOARD_RECORD=boards.shell_assignments(record), BOARD_WORK=work)
    try:
        return shell_status(subprocess.run(command, env=env).returncode)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def prepare(record):
    """One run in this tree at a time; the first failing step's status."""
    os.makedirs("build", exist_ok=True)
    # The package and the images are shared by every run in this tree.
    with open(PREPARE_LOCK, "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say("waiting for another board.sh in this tree to finish building"
                f" (it holds {PREPARE_LOCK})")
            fcntl.flock(lock, fcntl.LOCK_EX)
        steps = [("checking the build tools (tools/deps.sh board)", "tools/deps.sh", "board"),
                 ("building the packages if the tree changed since they were built"
                  " (tools/package.sh)", "tools/package.sh")]
        for told, *command in steps:
            say(told)
            status = shell_status(subprocess.run(["bash", *command]).returncode)
            if status:
                return status
        return build_image(record)


def board_command(argv, prepared):
    record, port, program_args = parse_board_command(argv) or (None, None, None)
    if record is None:
        return 0
    # Checked before anything is built or booted.
    if not port_is_free(port):
        say(f"port 127.0.0.1:{port} is already in use")
        return 1
    if not prepared:
        # As a shell script's: a Ctrl-C while building ends this at once.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        status = prepare(record)
        if status:
            return status
        signal.signal(signal.SIGINT, signal.default_int_handler)
    return terminal_run.run(record, port, program_args)


def image_command(argv):
    parsed = parse_image_command(argv)
    return 0 if parsed is None else build_image(*parsed)


def main(argv):
    verb, rest = (argv[0], argv[1:]) if argv else (None, [])
    try:
        if verb in ("try", "run"):
            return board_command(rest, prepared=verb == "run")
        if verb == "image":
            return image_command(rest)
        if verb == "names" and not rest:
            print(" ".join(boards.NAMES))
            return 0
        if verb == "arch" and len(rest) == 1:
            print(boards.record_of(rest[0]).package_arch)
            return 0
        print("usage: python3 -m board try|run|image|names|arch ... (see its docstring)",
              file=sys.stderr)
        return 2
    except Refused as refused:
        print(refused, file=sys.stderr)
        return refused.status
    except boards.BoardError as error:
        print(f"board: {error}", file=sys.stderr)
        return 2


sys.exit(main(sys.argv[1:]))
