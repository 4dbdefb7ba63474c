"""The control shell of an emulated board, and the files sent over it.
run-program's lines come on the same line at any time: they are kept as
events. Each limit here bounds silence, not work, so it only ends a hang.
"""

import base64
import gzip
import itertools
import re
import select
import shlex
import subprocess
import time

from .boards import BoardError

# The longest the control shell may stay silent while a command runs.
SHELL_SILENCE = 120
# Ends the output of each command, with its number.
END_MARK = "@@setpoint-board:"
EVENT_PREFIX = "program "


class ControlShell:
    """`booted()` tells whether the board is up, for the failure reports."""

    def __init__(self, sock, machine, booted):
        self.sock = sock
        self.machine = machine
        self.booted = booted
        self.events = []  # the run-program lines not yet taken
        self._pending = b""  # output not yet taken as lines
        self._tokens = itertools.count(1)

    def fileno(self):
        return self.sock.fileno()

    def send(self, text):
        self.sock.sendall(text.encode())

    def close(self):
        self.sock.close()

    def _check_running(self, doing):
        self.machine.check_running(doing, booted=self.booted())

    def take_data(self, wait, doing):
        """Whether anything came within `wait` seconds. BoardError when the
        line closed."""
        ready, _, _ = select.select([self.sock], [], [], max(wait, 0))
        if not ready:
            return False
        data = self.sock.recv(65536)
        if not data:
            # The line closes when qemu ends: that is the fault to report.
            try:
                self.machine.wait(5)
            except subprocess.TimeoutExpired:
                pass
            self._check_running(doing)
            raise BoardError(f"the board's control line closed ({doing})")
        self._pending += data
        return True

    def _split_line(self):
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def line_within(self, wait, doing):
        end = time.monotonic() + wait
        while b"\n" not in self._pending:
            self._check_running(doing)
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.take_data(min(left, 0.5), doing)
        return self._split_line()

    def _line(self, silence, doing, started):
        while True:
            line = self.line_within(silence, doing)
            if line is not None:
                return line
            if not self._pending:
                waited = time.monotonic() - started
                raise BoardError(f"the board sent nothing for {silence:.0f} s ({doing},"
                                 f" {waited:.0f} s in all); its kernel's console ends:\n"
                                 + self.machine.tail("kernel.log", 5))

    def take_events(self, doing):
        """A complete line that is no event is dropped."""
        while b"\n" in self._pending or self.take_data(0, doing):
            if b"\n" not in self._pending:
                continue
            line = self._split_line()
            if line.startswith(EVENT_PREFIX):
                self.events.append(line)

    def run(self, command, timeout=SHELL_SILENCE):
        """Exit status and output lines (both streams) of a command on the
        board. BoardError when the board is silent for `timeout` seconds or
        qemu ends."""
        token = next(self._tokens)
        # One line: the board's shell runs each line it reads. A command
        # that ends in "&" needs no ";" before the closing brace.
        end = " " if command.rstrip().endswith("&") else "; "
        self.send(f"{{ {command}{end}}} </dev/null 2>&1; echo \"{END_MARK}{token} $?\"\n")
        started = time.monotonic()
        output = []
        while True:
            line = self._line(timeout, f"running {command!r}", started)
            # Output that does not end in a line feed has the mark behind it.
            done = re.fullmatch(rf"(.*){END_MARK}(\d+) (\d+)", line)
            if done and done.group(2) != str(token):
                # The end of a command given up on earlier: none of it
                # belongs to this one.
                output.clear()
                continue
            if done:
                if done.group(1):
                    output.append(done.group(1))
                return int(done.group(3)), output
            if line.startswith(EVENT_PREFIX):
                self.events.append(line)
            else:
                output.append(line)

    def check(self, command, timeout=SHELL_SILENCE):
        """Output lines; BoardError when the command fails."""
        status, output = self.run(command, timeout)
        if status != 0:
            raise BoardError(f"on the board: {command!r} gave status {status}: {' '.join(output)}")
        return output

    def fetch(self, path):
        """The bytes of file `path` on the board, sent compressed; no limit
        on the whole. BoardError when the file cannot be read."""
        status, output = self.run(f"(set -o pipefail; gzip -1 -c {shlex.quote(path)} | base64)")
        if status != 0:
            raise BoardError(f"cannot read {path} on the board: {' '.join(output)}")
        return gzip.decompress(base64.b64decode("".join(output)))

    def put(self, path, data):
        """In pieces short enough for the shell's lines."""
        quoted = shlex.quote(path)
        self.check(f": >{quoted}.b64")
        encoded = base64.b64encode(gzip.compress(data, 1)).decode()
        piece = 3000
        for start in range(0, len(encoded), piece):
            self.check(f"echo {encoded[start:start + piece]} >>{quoted}.b64")
        self.check(f"base64 -d {quoted}.b64 | gunzip >{quoted}; rm -f {quoted}.b64")
