#!/usr/bin/python3
"""Virtual serial line for machines without the board's UART.

A pseudo-terminal stands in for the serial device: its slave side is linked
at the path the program was built to open, and its master side is the far
end of the line, which receives the setpoint lines. Run as a program it
shows each line as it arrives; the end-to-end tests use the class.
"""

import os
import select
import signal
import sys
import time
import tty


class VirtualSerial:
    """A pty whose slave is reachable at `link_path`."""

    def __init__(self, link_path):
        self.link_path = link_path
        self.master, self.slave = os.openpty()
        # Raw from the start, so nothing the far end sees is translated
        # even before the program applies its own line settings.
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        # Keeping the slave open ourselves means the master never sees a
        # hang-up (EIO) between runs of the program.
        self._link(os.ttyname(self.slave))
        self.received = bytearray()

    def _link(self, target):
        os.makedirs(os.path.dirname(self.link_path) or ".", exist_ok=True)
        temporary = self.link_path + ".new"
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.symlink(target, temporary)
        os.replace(temporary, self.link_path)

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
        if os.path.islink(self.link_path):
            os.unlink(self.link_path)
        os.close(self.master)
        os.close(self.slave)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: vserial.py DEVICE-PATH")
    line = VirtualSerial(sys.argv[1])
    print(f"virtual serial line: {line.link_path} -> {os.ttyname(line.slave)}",
          file=sys.stderr, flush=True)
    # Stopped by whoever started it: end as on Ctrl-C, removing the link.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    pending = b""
    try:
        while True:
            pending += line.pump(None)
            *complete, pending = pending.split(b"\n")
            for text in complete:
                print(f"[serial] {text.decode(errors='replace')}", file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        line.close()


if __name__ == "__main__":
    main()
