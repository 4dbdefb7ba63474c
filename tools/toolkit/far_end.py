"""The far end of a serial line: what the program sends on it, collected.
A subclass gives `pump(timeout, limit)`, which reads what arrives (at most
`limit` bytes, where the line can take it in pieces) and adds it to
`received`."""

import os
import sys
import time


class FarEnd:
    def __init__(self):
        self.received = bytearray()

    def pump(self, timeout, limit=65536):
        raise NotImplementedError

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


class LineShow:
    """The far end's complete lines as "[serial] LINE" on standard error.
    One write a line, so no other writer's line breaks into it. A terminal
    that is gone drops the line."""

    def __init__(self, end=lambda: "\n"):
        self.end = end
        self.partial = b""
        self.lines = []

    def feed(self, data):
        *complete, self.partial = (self.partial + data).split(b"\n")
        self.lines += complete

    def show(self):
        end = self.end()
        for text in self.lines:
            line = f"[serial] {text.decode(errors='replace')}{end}".encode()
            try:
                os.write(sys.stderr.fileno(), line)
            except OSError:
                pass
        self.lines = []
