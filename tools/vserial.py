#!/usr/bin/python3
"""usage: vserial.py [--help] [--] DEVICE-PATH [COMMAND [ARG ...]]

A virtual serial line for machines without the board's UART: a
pseudo-terminal whose slave side is linked at DEVICE-PATH, the path the
program was built to open, and whose far end shows each line that reaches
it as "[serial] LINE" on standard error.

With a COMMAND it runs the command while the line is up and ends with the
command's status (128 + N when signal N ended it); without one it runs
until Ctrl-C or SIGTERM. SIGTERM and SIGHUP are passed on to the command.
The terminal's settings are put back as they were when the command has
ended, however it ended. The link is removed at the end.

DEVICE-PATH is linked only where nothing stands or where an earlier run of
this tool left its link. Beside the link, DEVICE-PATH.owner names the
process that holds the line, so that a line left by a killed run is known
as such. Anything else at the path is left as it is, and the tool stops.
"""

# Why a leftover link is taken over only on that evidence: a link into
# /dev/pts may be another instance's live line, or an unrelated terminal
# that took a freed number. The owner mark tells a killed run's link from
# both. A link without a mark (a run that died between making the link and
# marking it) is taken over only when its terminal is gone. At the end the
# link and the mark are removed only while they are still this run's.

import ctypes
import os
import re
import select
import signal
import stat
import subprocess
import sys
import termios
import time
import tty

PTY_TARGET = re.compile(r"/dev/pts/\d+")
# The owner mark: process number, its start time, the line's terminal.
OWNER_MARK = re.compile(r"(\d+):(\d+)@/dev/pts/\d+")
NAME = "vserial.py"
# How long a command may take to end after a passed-on SIGTERM or SIGHUP
# before it is killed; only a command that ignores the signal waits so long.
STOP_GRACE_SECONDS = 10
PR_SET_PDEATHSIG = 1


class LinkError(Exception):
    """The link could not be made; nothing at the path was changed."""


class Stopped(Exception):
    """SIGTERM or SIGHUP came while no command ran to take it."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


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


def pty_link_target(path):
    """The pty that the symlink `path` points at; None when `path` is no
    symlink into the pty directory."""
    try:
        target = os.readlink(path)
    except OSError:
        return None
    return target if PTY_TARGET.fullmatch(target) else None


def pty_is_gone(target):
    """Whether the terminal `target` no longer exists. A pty's node lives
    exactly as long as some process holds its master; any doubt (an error
    other than "not there") counts as alive."""
    try:
        os.lstat(target)
    except FileNotFoundError:
        return True
    except OSError:
        pass
    return False


def process_start_time(pid):
    """The start time of process `pid` in clock ticks since boot (it tells
    a process from a later one that got the same number); None when no
    such process runs."""
    try:
        with open(f"/proc/{pid}/stat") as info:
            fields = info.read().rpartition(")")[2].split()
    except (OSError, ValueError):
        return None
    return int(fields[19])


def own_mark(target):
    pid = os.getpid()
    return f"{pid}:{process_start_time(pid)}@{target}"


def owner_path(link_path):
    return f"{link_path}.owner"


def read_owner(link_path):
    """The owner mark beside `link_path`: (mark, whether its process still
    runs), or None when there is none. LinkError when something that is
    no mark of this tool stands there."""
    path = owner_path(link_path)
    try:
        mark = os.readlink(path)
    except FileNotFoundError:
        return None
    except OSError:
        mark = None
    found = OWNER_MARK.fullmatch(mark or "")
    if found is None:
        raise LinkError(f"{path} is {what_stands_at(path)}, not a mark of this tool: "
                        "left as it is")
    pid, start = int(found[1]), int(found[2])
    return mark, process_start_time(pid) == start


def remove_if_still(path, target):
    """Removes the symlink `path` while it still points at `target`."""
    try:
        if os.readlink(path) == target:
            os.unlink(path)
    except OSError:
        pass


class VirtualSerial:
    """A pty whose slave is reachable at `link_path`. Raises LinkError,
    with nothing changed, when something else stands at the path."""

    def __init__(self, link_path):
        self.link_path = link_path
        self.left_behind, self.old_mark = self._leftovers()
        self.target = None
        self.master, self.slave = os.openpty()
        try:
            # Raw from the start, so nothing the far end sees is translated
            # even before the program applies its own line settings.
            tty.setraw(self.slave)
            os.set_blocking(self.master, False)
            # Keeping the slave open ourselves means the master never sees a
            # hang-up (EIO) between runs of the program.
            self.target = os.ttyname(self.slave)
            self.mark = own_mark(self.target)
            self._link()
        except BaseException:
            if self.target is not None:
                remove_if_still(self.link_path, self.target)
            os.close(self.master)
            os.close(self.slave)
            raise
        self.received = bytearray()

    def _leftovers(self):
        """What an earlier run left that this one replaces: the target of
        its link and its owner mark (each None when there is none).
        LinkError when the path holds anything that is not to be taken
        over."""
        found = what_stands_at(self.link_path)
        owner = read_owner(self.link_path)
        # A live owner without its link lost it to someone: its mark goes.
        old_mark = owner[0] if owner is not None else None
        if found is None:
            return None, old_mark
        target = pty_link_target(self.link_path)
        if target is None:
            raise LinkError(f"{self.link_path} is {found}, not a link of this tool: "
                            "left as it is")
        if owner is not None and owner[1]:
            raise LinkError(f"{self.link_path} is the line of a running {NAME} "
                            f"(process {old_mark.partition(':')[0]}): left as it is")
        if owner is None and not pty_is_gone(target):
            raise LinkError(f"{self.link_path} is {found}, a terminal still in use "
                            f"(another {NAME}?): left as it is")
        return target, old_mark

    def _link(self):
        # Only the link is compared: the gone terminal's number may by now
        # be the one this line has just opened. symlink() never replaces, so
        # whatever appeared meanwhile is kept and refused.
        if self.left_behind is not None:
            remove_if_still(self.link_path, self.left_behind)
        try:
            os.symlink(self.target, self.link_path)
        except FileExistsError:
            raise LinkError(f"{self.link_path} appeared while linking: left as it is") from None
        except OSError as error:
            raise LinkError(f"cannot link {self.link_path}: {error.strerror}") from None
        self._mark_owner()

    def _mark_owner(self):
        """Puts this process's mark beside the link, in place of the old
        one. A symlink is made whole or not at all, so a killed run never
        leaves half a mark."""
        path = owner_path(self.link_path)
        if self.old_mark is not None:
            remove_if_still(path, self.old_mark)
        try:
            os.symlink(self.mark, path)
        except OSError as error:
            os.unlink(self.link_path)
            raise LinkError(f"cannot mark {path}: {error.strerror}") from None

    def pump(self, timeout, limit=65536):
        """Collects what arrives within `timeout` seconds, at most `limit`
        bytes; returns it."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.master, limit)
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
                raise TimeoutError(f"serial line: wanted {count} lines in {timeout:.0f} s,"
                                   f" got {bytes(self.received)!r}")
            self.pump(left)
        return self.lines()

    def lines(self):
        return bytes(self.received).split(b"\n")[:-1]

    def close(self):
        """Removes the link and the mark while they are still the ones made
        here, closes the pty."""
        remove_if_still(self.link_path, self.target)
        remove_if_still(owner_path(self.link_path), self.mark)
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
            shown_line(text)


def shown_line(text):
    """Writes "[serial] TEXT" and its line end with one write. The program
    writes each console line with one write too, and the terminal keeps
    writes apart, so the two never mix inside a line. A terminal that is
    gone (a hang-up) takes nothing more: the line is dropped."""
    line = b"[serial] " + text.decode(errors="replace").encode() + b"\n"
    try:
        os.write(sys.stderr.fileno(), line)
    except OSError:
        pass


def show_until_stopped(line):
    show = LineShow()
    try:
        while True:
            show.feed(line.pump(None))
    except KeyboardInterrupt:
        pass


class TerminalSettings:
    """The settings of the terminal on standard input, to be put back as
    they were. A command that dies while it has them changed (a program
    killed by Ctrl-C while it reads a key without echo) cannot do it. A
    shell does it only for a child that a signal killed; this tool, the
    shell's child, ends normally."""

    def __init__(self):
        try:
            self.saved = termios.tcgetattr(sys.stdin.fileno())
        except (termios.error, OSError, ValueError):
            self.saved = None  # no terminal: nothing to put back

    def restore(self):
        if self.saved is None or not self._in_foreground():
            return
        try:
            if termios.tcgetattr(sys.stdin.fileno()) != self.saved:
                termios.tcsetattr(sys.stdin.fileno(), termios.TCSANOW, self.saved)
        except (termios.error, OSError):
            pass  # the terminal hung up: nothing is left to put back

    @staticmethod
    def _in_foreground():
        # From the background a change would stop this process (SIGTTOU)
        # and would not be ours to make: the terminal belongs to another job.
        try:
            return os.tcgetpgrp(sys.stdin.fileno()) == os.getpgrp()
        except OSError:
            return False


STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def end_with(parent):
    """In the command's process, before it runs: undoes the signal mask of
    the start, and asks for SIGHUP should `parent`, this tool, die without
    ending it (SIGKILL), as a terminal's hang-up would."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGHUP)
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGHUP)  # it died before the request


class Command:
    """The command, started with SIGTERM and SIGHUP passed on to it."""

    def __init__(self, argv):
        self.stop_signal = None
        parent = os.getpid()
        # Held while starting, so that a stop signal finds the command
        # either not started (Stopped) or started and known.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            try:
                self.child = subprocess.Popen(argv, preexec_fn=lambda: end_with(parent))
            except OSError as error:
                raise LinkError(f"cannot run {argv[0]}: {error.strerror}") from None
            for signum in STOP_SIGNALS:
                signal.signal(signum, self._pass_on)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

    def _pass_on(self, signum, frame):
        self.stop_signal = time.monotonic(), signum
        self.child.send_signal(signum)

    def running(self):
        """Whether the command still runs; kills it when it outlived a
        passed-on stop signal by the grace time."""
        if self.child.poll() is not None:
            return False
        if self.stop_signal is not None and \
                time.monotonic() - self.stop_signal[0] > STOP_GRACE_SECONDS:
            self.child.kill()
        return True

    def end(self):
        """Ends the command if it still runs (an error of this tool)."""
        if self.child.poll() is None:
            self.child.terminate()
            self.child.wait()

    def status(self):
        """The exit status in the shell's form (128 + N for signal N)."""
        code = self.child.returncode
        return code if code >= 0 else 128 - code


def run_command(line, argv):
    """Runs the command `argv` while showing the line; returns its exit
    status in the shell's form."""
    # The terminal's Ctrl-C is meant for the command; a Python handler
    # (unlike an ignored signal) is not passed on to it through exec.
    signal.signal(signal.SIGINT, lambda number, frame: None)
    terminal = TerminalSettings()
    show = LineShow()
    command = Command(argv)
    try:
        while command.running():
            show.feed(line.pump(0.1))
    finally:
        command.end()
        terminal.restore()
    while True:
        data = line.pump(0)
        if not data:
            break
        show.feed(data)
    return command.status()


def raise_stopped(signum, frame):
    raise Stopped(signum)


def parse(argv):
    """(device path, command) from the arguments; None after --help;
    raises ValueError with one line for a bad command line."""
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return None
    if argv[:1] == ["--"]:
        argv = argv[1:]
    elif argv and argv[0].startswith("-"):
        raise ValueError(f"unknown option {argv[0]!r} (see --help)")
    if not argv:
        raise ValueError("no DEVICE-PATH given (see --help)")
    return argv[0], argv[1:]


def main():
    try:
        parsed = parse(sys.argv[1:])
    except ValueError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 2
    if parsed is None:
        return 0
    device, command = parsed
    for signum in STOP_SIGNALS:
        signal.signal(signum, raise_stopped)
    try:
        line = VirtualSerial(device)
    except LinkError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 1
    except Stopped as stop:
        return 128 + stop.signum
    try:
        print(f"virtual serial line: {line.link_path} -> {line.target}", file=sys.stderr,
              flush=True)
        if not command:
            show_until_stopped(line)
            return 0
        return run_command(line, command)
    except LinkError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 1
    except Stopped as stop:
        return 128 + stop.signum
    except KeyboardInterrupt:
        return 130
    finally:
        line.close()


if __name__ == "__main__":
    sys.exit(main())
