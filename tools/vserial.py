#!/usr/bin/python3
"""Virtual serial line for machines without the board's UART.

A pseudo-terminal stands in for the serial device: its slave side is linked
at the path the program was built to open, and its master side is the far
end of the line, which receives the setpoint lines.

    vserial.py DEVICE-PATH [COMMAND [ARG ...]]

Run as a program it shows each line as it arrives ("[serial] ..." on
standard error). With a COMMAND it runs that command while the line is up
and ends with the command's status; without one it runs until stopped. The
end-to-end tests use the class.

The link is only ever made where nothing stands or where an earlier run of
this tool left its link behind: a symlink into /dev/pts whose terminal is
gone. Anything else at the path is left alone and the tool stops: a real
device above all, and also a link to a terminal that still exists, which
may be another instance's live line (or an unrelated terminal that took a
freed number; either way it is not ours to take). At the end the link is
removed only while it still points at this tool's terminal.
"""

import os
import re
import select
import signal
import stat
import subprocess
import sys
import time
import tty

PTY_TARGET = re.compile(r"/dev/pts/\d+")
NAME = "vserial.py"


class LinkError(Exception):
    """The link could not be made; nothing at the path was changed."""


def what_stands_at(path):
    """Words for what is at `path` (not following a symlink); None when
    nothing is."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(mode):
        return f"a symbolic link to {os.readlink(path)}"
    kinds = [(stat.S_ISREG, "a regular file"), (stat.S_ISDIR, "a directory"),
             (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
             (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket")]
    return next((words for test, words in kinds if test(mode)), "a file of unknown kind")


def left_behind_target(path):
    """The pty that `path` links to when the link is one an earlier run left
    behind: a symlink into the pty directory whose terminal is gone. None
    for anything else, a link to a terminal that still exists included."""
    try:
        target = os.readlink(path)
    except OSError:
        return None
    if PTY_TARGET.fullmatch(target) is None:
        return None
    # A pty's node lives exactly as long as some process holds its master,
    # so a node that is there belongs to a live terminal. Any doubt (an
    # error other than "not there") counts as live.
    try:
        os.lstat(target)
    except FileNotFoundError:
        return target
    except OSError:
        pass
    return None


def refusal(path, found):
    """Why the thing `found` at `path` is not taken over."""
    if PTY_TARGET.fullmatch(found.removeprefix("a symbolic link to ")):
        return (f"{path} is {found}, a terminal still in use (another vserial.py?): "
                "left as it is")
    return f"{path} is {found}, not a link of this tool: left as it is"


class VirtualSerial:
    """A pty whose slave is reachable at `link_path`. Raises LinkError,
    with nothing changed, when something else stands at the path."""

    def __init__(self, link_path):
        self.link_path = link_path
        found = what_stands_at(link_path)
        self.left_behind = left_behind_target(link_path)
        if found is not None and self.left_behind is None:
            raise LinkError(refusal(link_path, found))
        self.master, self.slave = os.openpty()
        try:
            # Raw from the start, so nothing the far end sees is translated
            # even before the program applies its own line settings.
            tty.setraw(self.slave)
            os.set_blocking(self.master, False)
            # Keeping the slave open ourselves means the master never sees a
            # hang-up (EIO) between runs of the program.
            self.target = os.ttyname(self.slave)
            self._link()
        except BaseException:
            os.close(self.master)
            os.close(self.slave)
            raise
        self.received = bytearray()

    def _link(self):
        self._remove_left_behind()
        try:
            # symlink() never replaces: whatever appeared meanwhile is kept.
            os.symlink(self.target, self.link_path)
        except FileExistsError:
            raise LinkError(f"{self.link_path} appeared while linking: left as it is") from None
        except OSError as error:
            raise LinkError(f"cannot link {self.link_path}: {error.strerror}") from None

    def _remove_left_behind(self):
        """Removes the earlier run's link, unless the path changed since it
        was looked at (then symlink() below finds it and refuses). Only the
        link is compared: the gone terminal's number may by now be the one
        this line has just opened."""
        if self.left_behind is None:
            return
        try:
            if os.readlink(self.link_path) == self.left_behind:
                os.unlink(self.link_path)
        except OSError:
            pass

    def pump(self, timeout):
        """Collects what arrives within `timeout` seconds; returns it."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.master, 65536)
        except BlockingIOError:
            return b""
        self.received += data
        return data

    def wait_for_lines(self, count, timeout):
        """Waits until `count` complete lines have arrived; returns them all."""
        deadline = time.monotonic() + timeout
        while self.received.count(b"\n") < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(
                    f"serial line: wanted {count} lines, got {bytes(self.received)!r}")
            self.pump(left)
        return self.lines()

    def lines(self):
        return bytes(self.received).split(b"\n")[:-1]

    def close(self):
        """Removes the link if it is still the one made here, closes the pty."""
        try:
            ours = os.readlink(self.link_path) == self.target
        except OSError:
            ours = False  # gone, or no longer a link: not ours to remove
        if ours:
            os.unlink(self.link_path)
        os.close(self.master)
        os.close(self.slave)


class LineShow:
    """Shows complete lines from the far end on standard error."""

    def __init__(self):
        self.pending = b""

    def feed(self, data):
        self.pending += data
        *complete, self.pending = self.pending.split(b"\n")
        for text in complete:
            print(f"[serial] {text.decode(errors='replace')}", file=sys.stderr, flush=True)


def show_until_stopped(line):
    show = LineShow()
    try:
        while True:
            show.feed(line.pump(None))
    except KeyboardInterrupt:
        pass


def run_command(line, command):
    """Runs `command` while showing the line; returns its exit status in the
    shell's form (128 + N for a death by signal N)."""
    # The terminal's Ctrl-C is meant for the command; a Python handler
    # (unlike an ignored signal) is not passed on to it through exec.
    signal.signal(signal.SIGINT, lambda number, frame: None)
    show = LineShow()
    try:
        child = subprocess.Popen(command)
    except OSError as error:
        raise LinkError(f"cannot run {command[0]}: {error.strerror}") from None
    try:
        while child.poll() is None:
            show.feed(line.pump(0.1))
    finally:
        if child.poll() is None:
            child.terminate()
            child.wait()
    while True:
        data = line.pump(0)
        if not data:
            break
        show.feed(data)
    return child.returncode if child.returncode >= 0 else 128 - child.returncode


def main():
    if len(sys.argv) < 2:
        print(f"usage: {NAME} DEVICE-PATH [COMMAND [ARG ...]]", file=sys.stderr)
        return 2
    # Stopped by whoever started it: end as on Ctrl-C, removing the link.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        line = VirtualSerial(sys.argv[1])
    except LinkError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 1
    print(f"virtual serial line: {line.link_path} -> {line.target}", file=sys.stderr, flush=True)
    try:
        if len(sys.argv) == 2:
            show_until_stopped(line)
            return 0
        return run_command(line, sys.argv[2:])
    except LinkError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        line.close()


if __name__ == "__main__":
    sys.exit(main())
