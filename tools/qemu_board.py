#!/usr/bin/python3
"""The emulated board: qemu's vexpress-a9 booted from the image that
tools/board_image.sh builds, with the project's package installed.

The board's four UARTs:
  ttyAMA0  the serial line; its far end is a file read here (`serial`)
  ttyAMA1  the operator console, where the program runs: a socket here
           (`console`), or this process's terminal (board.sh)
  ttyAMA2  a control shell: `shell()` runs a command there
  ttyAMA3  the kernel's console, kept in a log file for failure reports
The network is qemu's user-mode network with restrict=on; the only way in
is a TCP port forwarded from 127.0.0.1 on this machine, given at boot or
added later with `forward()`. Inside the board a forwarded client comes
from 10.0.2.2.
"""

import ctypes
import itertools
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from ports import port_is_free
from vserial import LineShow, VirtualSerial

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE = os.path.join(ROOT, "build", "board-image")
BOOT_TIMEOUT = float(os.environ.get("BOARD_BOOT_TIMEOUT", "120"))
SERIAL_DEVICE = "/dev/ttyAMA0"
CONSOLE_DEVICE = "/dev/ttyAMA1"
PROGRAM = "/usr/bin/setpoint_link"
# Where a forwarded client comes from, as the board sees it.
HOST_ADDRESS = "10.0.2.2"
NETDEV = "net0"


# How long qemu's monitor may take over one reply.
QMP_REPLY_SECONDS = 30


class BoardError(Exception):
    """A fault of the board or its set-up, told in one line."""


def _die_with_parent():
    # qemu gets SIGKILL when the process that started it dies, however it
    # dies, so no board is left running behind a killed driver.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class FarEnd:
    """The host end of the board's serial line: collects what the board
    sends. The same interface as the virtual serial line's. qemu writes the
    line into a file, so the board never waits for a reader: a socket that
    nobody reads would stall the whole board once its buffer is full."""

    POLL = 0.02

    def __init__(self, path):
        self.file = open(path, "rb")
        self.received = bytearray()

    def pump(self, timeout):
        """Collects what arrives within `timeout` seconds (None: until
        something arrives); returns it."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            data = self.file.read()
            if data:
                self.received += data
                return data
            if deadline is not None and time.monotonic() >= deadline:
                return b""
            time.sleep(self.POLL)

    # Lines are taken from what `pump` collected as on the virtual line.
    wait_for_lines = VirtualSerial.wait_for_lines
    lines = VirtualSerial.lines

    def drain(self):
        """Drops what has arrived so far, read or not."""
        self.file.read()
        self.received.clear()

    def close(self):
        self.file.close()


class _Relay(threading.Thread):
    """Copies the board's console socket to and from a socket of the
    caller's, keeping what the caller has not read yet in memory, so that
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


class Board:
    """One qemu board. `forwards`: host ports forwarded at boot to the same
    port on the board. `console_on_terminal`: the operator console is this
    process's terminal instead of a socket."""

    def __init__(self, forwards=(), console_on_terminal=False, image=IMAGE):
        self.forwards = list(forwards)
        self.console_on_terminal = console_on_terminal
        self.image = image
        self.dir = tempfile.mkdtemp(prefix="setpoint-board-")
        self.qemu = None
        self.serial = None
        self.console = None
        self._relay = None
        self._control = None
        self._qmp = None
        self._pending = b""  # control shell output not yet taken as lines
        self._events = []  # lines of run-program ("program started: ...")
        self._tokens = itertools.count(1)
        self.boot_seconds = None

    # --- start and stop ---------------------------------------------------

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _argv(self):
        files = {name: os.path.join(self.image, name)
                 for name in ("vmlinuz", "board.dtb", "initramfs.cpio.gz")}
        for path in files.values():
            if not os.path.isfile(path):
                raise BoardError(f"no board image at {path} (build it: bash tools/board_image.sh)")
        forwards = "".join(f",hostfwd=tcp:127.0.0.1:{port}-:{port}" for port in self.forwards)
        console = ("stdio,id=console,signal=off" if self.console_on_terminal
                   else f"socket,id=console,path={self._path('console')},server=on,wait=on")
        return [
            "qemu-system-arm", "-M", "vexpress-a9", "-m", "256M",
            "-nodefaults", "-display", "none", "-no-reboot",
            "-audiodev", "none,id=snd0", "-global", "pl041.audiodev=snd0",
            "-kernel", files["vmlinuz"], "-dtb", files["board.dtb"],
            "-initrd", files["initramfs.cpio.gz"],
            "-append", "console=ttyAMA3 loglevel=6",
            "-chardev", f"file,id=line,path={self._path('line')}",
            "-chardev", console,
            "-chardev", f"socket,id=control,path={self._path('control')},server=on,wait=on",
            "-chardev", f"file,id=kernel,path={self._path('kernel.log')}",
            "-serial", "chardev:line", "-serial", "chardev:console",
            "-serial", "chardev:control", "-serial", "chardev:kernel",
            "-qmp", f"unix:{self._path('qmp')},server=on,wait=on",
            "-netdev", f"user,id={NETDEV},restrict=on{forwards}",
            "-net", f"nic,model=lan9118,netdev={NETDEV}",
        ]

    def boot(self, timeout=BOOT_TIMEOUT):
        """Starts qemu and waits until the board's control shell is up.
        Raises BoardError when it does not come up; `close` then ends qemu
        and removes the run files."""
        for port in self.forwards:
            if not port_is_free(port):
                raise BoardError(f"port 127.0.0.1:{port} is already in use")
        argv = self._argv()
        started = time.monotonic()
        with open(self._path("qemu.log"), "wb") as log:
            self.qemu = subprocess.Popen(
                argv, stdin=None if self.console_on_terminal else subprocess.DEVNULL,
                stdout=None if self.console_on_terminal else subprocess.DEVNULL,
                stderr=log, preexec_fn=_die_with_parent)
        deadline = started + timeout
        names = ["control", "qmp"] + ([] if self.console_on_terminal else ["console"])
        sockets = self._connect_all(names, deadline)
        self.serial = FarEnd(self._path("line"))
        if "console" in sockets:
            self._relay = _Relay(sockets["console"])
            self.console = self._relay.user_side
        self._control = sockets["control"]
        # A monitor that stops answering must not hang the caller.
        sockets["qmp"].settimeout(QMP_REPLY_SECONDS)
        self._qmp = sockets["qmp"].makefile("rwb")
        self._qmp_start()
        self._wait_ready(deadline)
        self.boot_seconds = time.monotonic() - started

    def _connect_all(self, names, deadline):
        # qemu makes its listening sockets one after the other and waits on
        # each for a client; connecting to each as it appears lets it go on.
        sockets = {}
        while len(sockets) < len(names):
            self._check_running("while starting")
            for name in names:
                if name in sockets or not os.path.exists(self._path(name)):
                    continue
                sock = socket.socket(socket.AF_UNIX)
                try:
                    sock.connect(self._path(name))
                except OSError:
                    sock.close()
                    continue
                sockets[name] = sock
            if time.monotonic() > deadline:
                raise BoardError("qemu did not open its character devices in time" + self._qemu_log())
            time.sleep(0.02)
        return sockets

    def _qmp_start(self):
        self._qmp_line("its greeting")
        self.qmp("qmp_capabilities")

    def _qmp_line(self, awaited):
        """The monitor's next line; BoardError if none comes in time."""
        try:
            return self._qmp.readline()
        except TimeoutError:
            raise BoardError(f"qemu's monitor did not answer within {QMP_REPLY_SECONDS} s "
                             f"awaiting {awaited}") from None

    def qmp(self, command, **arguments):
        """Runs a QMP command; returns its result or raises BoardError."""
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self._qmp.write(json.dumps(request).encode() + b"\n")
        self._qmp.flush()
        while True:
            line = self._qmp_line(command)
            if not line:
                raise BoardError(f"qemu's monitor closed during {command}")
            reply = json.loads(line)
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise BoardError(f"qemu: {command}: {reply['error'].get('desc')}")

    def _wait_ready(self, deadline):
        while True:
            line = self._control_line(deadline, "booting")
            if line == "board ready":
                return

    def forward(self, host_port, board_port):
        """Forwards 127.0.0.1:`host_port` on this machine to `board_port`
        on the board; raises BoardError when qemu cannot."""
        rule = f"tcp:127.0.0.1:{host_port}-:{board_port}"
        reply = self.qmp("human-monitor-command",
                         **{"command-line": f"hostfwd_add {NETDEV} {rule}"})
        if reply.strip():
            raise BoardError(f"forwarding {rule}: {reply.strip()}")

    def power_off(self, timeout=30):
        """Powers the board off and waits for qemu to end; returns qemu's
        exit status. qemu is killed when it does not end in time."""
        if self.qemu is None or self.qemu.poll() is not None:
            return self.qemu.returncode if self.qemu else None
        try:
            self._control.sendall(b"poweroff -f\n")
            return self.qemu.wait(timeout)
        except (OSError, subprocess.TimeoutExpired):
            self._end_qemu()
            return self.qemu.returncode

    def _end_qemu(self):
        if self.qemu is None or self.qemu.poll() is not None:
            return
        self.qemu.terminate()
        try:
            self.qemu.wait(5)
        except subprocess.TimeoutExpired:
            self.qemu.kill()
            self.qemu.wait()

    def close(self):
        """Ends qemu if it still runs and removes the board's run files."""
        self._end_qemu()
        for held in (self.serial, self.console, self._control):
            if held is not None:
                held.close()
        if self._relay is not None:
            self._relay.board_side.close()
        if self._qmp is not None:
            self._qmp.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- failure reports --------------------------------------------------

    def _tail(self, name, lines=15):
        try:
            with open(self._path(name), "rb") as log:
                text = log.read().decode(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.replace("\r", "").splitlines()[-lines:])

    def _qemu_log(self):
        tail = self._tail("qemu.log", 5)
        return f"\n--- qemu ---\n{tail}" if tail else ""

    def kernel_log_tail(self):
        return self._tail("kernel.log")

    def _check_running(self, doing):
        if self.qemu.poll() is not None:
            raise BoardError(f"qemu ended (status {self.qemu.returncode}) {doing}" + self._qemu_log())

    # --- the control shell ------------------------------------------------

    def _control_line(self, deadline, doing):
        """The next line of the control shell; raises BoardError at the
        deadline, with the tail of the board's console."""
        while b"\n" not in self._pending:
            self._check_running(doing)
            left = deadline - time.monotonic()
            if left <= 0:
                tail = self.kernel_log_tail()
                shown = f"its console ends:\n{tail}" if tail else "its console is still empty"
                raise BoardError(f"the board did not answer within the time limit ({doing}); {shown}")
            ready, _, _ = select.select([self._control], [], [], min(left, 0.5))
            if ready:
                data = self._control.recv(65536)
                if not data:
                    raise BoardError(f"the board's control line closed ({doing})")
                self._pending += data
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def shell(self, command, timeout=30):
        """Runs a shell command on the board; returns its exit status and
        output (standard output and error, line by line)."""
        token = next(self._tokens)
        # One line: the board's shell runs each line it reads. A command
        # that ends in "&" needs no ";" before the closing brace.
        end = " " if command.rstrip().endswith("&") else "; "
        line = f"{{ {command}{end}}} </dev/null 2>&1; echo \"@@{token} $?\"\n"
        self._control.sendall(line.encode())
        deadline = time.monotonic() + timeout
        output = []
        while True:
            line = self._control_line(deadline, f"running {command!r}")
            done = re.fullmatch(rf"@@{token} (\d+)", line)
            if done:
                return int(done.group(1)), output
            if line.startswith("program "):
                self._events.append(line)
            else:
                output.append(line)

    def check(self, command, timeout=30):
        """Runs a command that must succeed; returns its output lines."""
        status, output = self.shell(command, timeout)
        if status != 0:
            raise BoardError(f"on the board: {command!r} gave status {status}: {' '.join(output)}")
        return output

    def _event(self, prefix, timeout, on_serial=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            for index, line in enumerate(self._events):
                if line.startswith(prefix):
                    del self._events[index]
                    return line[len(prefix):].strip()
            if b"\n" in self._pending:
                line = self._control_line(time.monotonic() + 1, "waiting")
                if line.startswith("program "):
                    self._events.append(line)
                continue
            self._check_running("while the program ran")
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise BoardError(f"the board's program did not report {prefix!r} in time")
            poll = FarEnd.POLL * 5 if on_serial else 0.5
            ready, _, _ = select.select([self._control], [], [],
                                        poll if left is None else min(left, poll))
            if on_serial:
                on_serial(self.serial.pump(0))
            if self._control in ready:
                data = self._control.recv(65536)
                if not data:
                    raise BoardError("the board's control line closed")
                self._pending += data

    # --- the program ------------------------------------------------------

    def start_program(self, *args, files=None):
        """Starts the installed program on the operator console, or with
        `files` (input path, output path on the board) with its standard
        input from the one and its output in the other; returns its process
        id on the board."""
        options = ["--files", *files] if files else []
        self.check(" ".join(shlex.quote(arg) for arg in ["run-program", *options, *args]))
        return int(self._event("program started:", 30))

    def wait_program(self, pid, timeout=None, on_serial=None):
        """Waits until the program with process id `pid` ends; returns its
        exit status (128 + the signal number when a signal ended it). With
        `on_serial`, each piece arriving on the serial line is handed to it
        while waiting. Raises BoardError when it does not end in time."""
        return int(self._event(f"program ended: {pid} ", timeout, on_serial))


# --- board.sh: the program on this terminal -------------------------------

def _say(text):
    print(f"board: {text}", file=sys.stderr, flush=True)


def _stop_on(signum, _frame):
    raise SystemExit(128 + signum)


def main(argv):
    """Boots the board, runs the program on this terminal with the link
    port forwarded, powers off when the program ends; returns its status."""
    if len(argv) > 1 or (argv and not re.fullmatch(r"[0-9]{1,5}", argv[0])) or \
            (argv and not 0 < int(argv[0]) < 65536):
        _say(f"usage: board.sh [PORT] (PORT from 1 to 65535; got {' '.join(argv)!r})")
        return 2
    port = int(argv[0]) if argv else 10001
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _stop_on)
    board = Board(forwards=[port], console_on_terminal=True)
    try:
        _say("booting (qemu vexpress-a9, kernel console in its log) ...")
        board.boot()
        _say(f"up in {board.boot_seconds:.1f} s; the link port is 127.0.0.1:{port};"
             f" {PROGRAM} runs on this terminal (the board's {CONSOLE_DEVICE})")
        pid = board.start_program(*argv)
        status = board.wait_program(pid, on_serial=LineShow().feed)
        _say(f"the program ended with status {status}; powering off")
        board.power_off()
        return status
    except BoardError as error:
        _say(str(error))
        return 1
    except KeyboardInterrupt:
        _say("interrupted; the board is stopped")
        return 130
    except SystemExit:
        _say("stopped by a signal; the board is stopped")
        raise
    finally:
        board.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
