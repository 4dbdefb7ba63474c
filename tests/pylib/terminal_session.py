"""A command leading a session on a fresh pseudo-terminal, as from a shell.
The test holds the slave side too, so that its settings can be read after
the command has ended."""

import fcntl
import os
import select
import signal
import subprocess
import termios
import time

from signal_defaults import restore_ending_signals
from toolkit import proc

LINE_MODE = termios.ICANON | termios.ECHO


def process_group_alive(group):
    """Whether a process of the process group `group` still runs (zombies
    left to whoever adopted them do not count)."""
    for entry in filter(str.isdigit, os.listdir("/proc")):
        fields = proc.fields(entry)
        if fields and fields[proc.STATE] != "Z" and int(fields[proc.GROUP]) == group:
            return True
    return False


class TerminalSession:
    """`argv` on a new pseudo-terminal. Output is collected from the
    terminal's master side as it comes."""

    def __init__(self, argv, env=None, cwd=None):
        self.master, self.slave = os.openpty()
        self.output = b""
        self.process = subprocess.Popen(
            argv, stdin=self.slave, stdout=self.slave, stderr=self.slave, env=env, cwd=cwd,
            preexec_fn=self._take_terminal)

    @staticmethod
    def _take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        restore_ending_signals()

    def line_mode(self):
        """The terminal's ICANON and ECHO flags as they stand now."""
        return termios.tcgetattr(self.slave)[3] & LINE_MODE

    def read_until(self, text, limit):
        """Fails naming what came when `limit` seconds pass or the terminal
        closes first."""
        deadline = time.monotonic() + limit
        while text not in self.output:
            left = deadline - time.monotonic()
            ready = select.select([self.master], [], [], max(0.0, left))[0]
            assert ready, (f"no {text!r} on the terminal within {limit} s; "
                           f"the last output: {self.output[-600:]!r}")
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            assert chunk, f"the terminal closed before {text!r}: {self.output[-600:]!r}"
            self.output += chunk
        return self.output

    def wait_for(self, condition, what, limit):
        deadline = time.monotonic() + limit
        while not condition():
            assert time.monotonic() < deadline, f"{what}: not so after {limit} s"
            if self.master is None:
                time.sleep(0.01)
            elif select.select([self.master], [], [], 0.01)[0]:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    pass

    def type(self, data):
        os.write(self.master, data)

    def wait(self, limit):
        """The command's exit status, read on while it ends and up to the
        last of its output."""
        self.wait_for(lambda: self.process.poll() is not None, "the command ended", limit)
        while self.master is not None and select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk
        return self.process.returncode

    def hang_up(self):
        """Closes the terminal as a closed terminal window does."""
        os.close(self.master)
        self.master = None

    def close(self, limit):
        """Kills whatever of the session still runs and closes the terminal."""
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        deadline = time.monotonic() + limit
        while process_group_alive(self.process.pid):
            assert time.monotonic() < deadline, \
                f"process group {self.process.pid} outlived SIGKILL by {limit} s"
            time.sleep(0.05)
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
