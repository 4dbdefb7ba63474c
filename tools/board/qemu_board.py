"""An emulated board booted from its image, with the project's package
installed: a QemuMachine (the qemu process), a ControlShell (a shell on the
board) and ProgramRuns (the installed program's runs).

The network is qemu's user-mode network with restrict=on; the only way in
is a TCP port forwarded from 127.0.0.1, at boot or with `forward()`.
"""

import os
import select
import shlex
import socket
import subprocess
import threading
import time

from toolkit.far_end import FarEnd
from toolkit.ports import port_is_free

from .boards import BoardError
from .control_shell import SHELL_SILENCE, ControlShell
from .qemu_machine import QemuMachine

# A hang guard, not a deadline: a board that boots in 15 s on a quiet
# machine may take several times that on a loaded one.
BOOT_TIMEOUT = float(os.environ.get("BOARD_BOOT_TIMEOUT", "300"))
SERIAL_DEVICE = "/dev/ttyAMA0"
PROGRAM = "/usr/bin/setpoint_link"
# Where a forwarded client comes from, as the board sees it.
HOST_ADDRESS = "10.0.2.2"


class FileFarEnd(FarEnd):
    """The host end of the board's serial line: a file, since a socket
    that nobody reads would stall the whole board once its buffer is full."""

    POLL = 0.02

    def __init__(self, path):
        super().__init__()
        self.file = open(path, "rb")

    def pump(self, timeout, limit=65536):
        """`timeout` None: until something arrives."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            data = self.file.read(limit)
            if data:
                self.received += data
                return data
            if deadline is not None and time.monotonic() >= deadline:
                return b""
            time.sleep(self.POLL)

    def drain(self):
        self.file.read()
        self.received.clear()

    def close(self):
        self.file.close()


class ConsoleRelay(threading.Thread):
    """Keeps what the caller has not read of the console in memory, so that
    the board is never held up by a console that is not being read."""

    def __init__(self, board_side):
        super().__init__(daemon=True)
        self.board_side = board_side
        self.user_side, self.inner = socket.socketpair()
        self.inner.setblocking(False)
        self.start()

    def run(self):
        pending = bytearray()
        try:
            while True:
                writers = [self.inner] if pending else []
                readable, writable, _ = select.select([self.board_side, self.inner], writers, [])
                if self.board_side in readable:
                    data = self.board_side.recv(65536)
                    if not data:
                        return
                    pending += data
                if self.inner in readable:
                    data = self.inner.recv(65536)
                    if not data:
                        return
                    self.board_side.sendall(data)
                if self.inner in writable:
                    del pending[:self.inner.send(pending)]
        except OSError:
            return  # one side closed: the board or the caller is done
        finally:
            self.inner.close()


class ProgramRuns:
    """run-program reports each start and end on the control shell."""

    DOING = "while the program ran"

    def __init__(self, shell):
        self.shell = shell
        self._runs = 0

    def _find_event(self, prefix):
        for index, line in enumerate(self.shell.events):
            if line.startswith(prefix):
                del self.shell.events[index]
                return line[len(prefix):].strip()
        return None

    def _event(self, prefix, timeout):
        started = time.monotonic()
        while True:
            self.shell.take_events(self.DOING)
            found = self._find_event(prefix)
            if found is not None:
                return found
            self.shell.machine.check_running(self.DOING)
            waited = time.monotonic() - started
            if timeout is not None and waited >= timeout:
                raise BoardError(f"the board's program did not report {prefix!r}"
                                 f" within {timeout:.0f} s")
            poll = 0.5 if timeout is None else min(0.5, timeout - waited)
            self.shell.take_data(poll, self.DOING)

    def status(self, pid):
        """The exit status, or None while `pid` runs; never waits."""
        self.shell.machine.check_running(self.DOING)
        self.shell.take_events(self.DOING)
        found = self._find_event(f"program ended: {pid} ")
        return None if found is None else int(found)

    def start(self, *args, files=None, closed=None):
        """The process id on the board. `files`: input, output[, errors]
        paths on the board; `closed`: a standard descriptor closed."""
        options = ["--files", *files[:2]] if files else []
        if files and len(files) > 2:
            options += ["--errors", files[2]]
        if files and closed is not None:
            options += ["--closed", str(int(closed))]
        self.shell.check(" ".join(shlex.quote(arg) for arg in ["run-program", *options, *args]))
        return int(self._event("program started:", SHELL_SILENCE))

    def wait(self, pid, timeout=None):
        """The exit status of `pid` once it ends (128 + N for signal N)."""
        return int(self._event(f"program ended: {pid} ", timeout))

    def run(self, stdin_bytes, *args, timeout=SHELL_SILENCE, closed=None):
        """Exit status, output and error output of a run on files."""
        self._runs += 1
        run = f"/tmp/run.{self._runs}"
        self.shell.put(f"{run}.in", stdin_bytes)
        pid = self.start(*args, files=(f"{run}.in", f"{run}.out", f"{run}.err"), closed=closed)
        status = self.wait(pid, timeout)
        output, errors = self.shell.fetch(f"{run}.out"), self.shell.fetch(f"{run}.err")
        self.shell.check(f"rm -f {run}.in {run}.out {run}.err")
        return status, output, errors

    def resident_memory_kib(self, pid):
        """KiB from the page tables: /proc/PID/status's counters lag by
        many page faults, and a small program shows a few KiB there."""
        lines = self.shell.check(f"sed -n 's/^Rss:[[:space:]]*\\([0-9]*\\) kB$/\\1/p'"
                                 f" /proc/{int(pid)}/smaps_rollup")
        if not lines or not lines[0].isdigit():
            raise BoardError(f"no resident memory of process {pid} on the board")
        return int(lines[0])


class Board:
    """Host ports `forwards` are forwarded at boot to the same ports."""

    def __init__(self, record, forwards=(), image=None):
        self.record = record
        self.machine = QemuMachine(record, image or record.image_dir, forwards)
        self.program = PROGRAM
        self.host_address = HOST_ADDRESS
        self.console_device = None
        self.serial = None
        self.console = None
        self.control = None
        self.programs = None
        self._relay = None
        self.boot_seconds = None

    @property
    def dir(self):
        return self.machine.dir

    @property
    def qemu(self):
        """None before `boot`."""
        return self.machine.process

    def boot(self, timeout=BOOT_TIMEOUT, progress=None):
        """Waits until the control shell is up, calling `progress(seconds)`
        about every ten seconds. BoardError after `timeout` seconds."""
        for port in self.machine.forwards:
            if not port_is_free(port):
                raise BoardError(f"port 127.0.0.1:{port} is already in use")
        started = time.monotonic()
        console, control = self.machine.start(started + timeout, timeout)
        self.serial = FileFarEnd(self.machine.path("line"))
        self._relay = ConsoleRelay(console)
        self.console = self._relay.user_side
        self.control = ControlShell(control, self.machine, lambda: self.boot_seconds is not None)
        self.programs = ProgramRuns(self.control)
        self._wait_ready(started, timeout, progress)
        # The names of the console's device follow the order in which the
        # board found its devices.
        self.console_device = self.check(". /etc/lines; echo $console")[0]
        self.boot_seconds = time.monotonic() - started

    def _wait_ready(self, started, timeout, progress):
        reported = 0  # progress is reported every ten seconds
        while True:
            waited = time.monotonic() - started
            if waited >= timeout:
                tail = self.machine.kernel_log_tail()
                shown = f"its console ends:\n{tail}" if tail else "its console is still empty"
                raise BoardError(f"the board did not come up within {timeout:.0f} s (booting);"
                                 f" {shown}")
            if progress and waited >= reported + 10:
                reported = int(waited) // 10 * 10
                progress(reported)
            if self.machine.halted():
                # A kernel that cannot restart its machine halts it, and
                # qemu would wait for good: it is ended as -no-reboot does,
                # and the check below reports it with the kernel's words.
                self.machine.quit()
                self.machine.wait(30)
            line = self.control.line_within(min(timeout - waited, 1), "booting")
            if line == "board ready":
                return

    def shell(self, command, timeout=SHELL_SILENCE):
        return self.control.run(command, timeout)

    def check(self, command, timeout=SHELL_SILENCE):
        return self.control.check(command, timeout)

    def forward(self, host_port, board_port):
        self.machine.forward(host_port, board_port)

    def power_off(self, timeout=120):
        """qemu's exit status. qemu is told to quit, since not every kernel
        can power its machine off (the Pi 3's halts); its files live in
        memory, so nothing is lost."""
        if not self.machine.running():
            return self.qemu.returncode if self.qemu else None
        try:
            self.machine.quit()
            return self.machine.wait(timeout)
        except (OSError, subprocess.TimeoutExpired):
            self.machine.end()
            return self.qemu.returncode

    def close(self):
        self.machine.end()
        for held in (self.serial, self.console, self.control):
            if held is not None:
                held.close()
        if self._relay is not None:
            self._relay.board_side.close()
        self.machine.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
