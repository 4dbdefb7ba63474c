"""The end-to-end tests' back end for the emulated board (SETPOINT_TARGET=board).

One board is booted for the whole session (tools/qemu_board.py), and the
installed package's program runs on its console again and again. What the
local back end does with this machine's processes, files and ports is done
here on the board, through its control shell:
- the program runs on the board's console UART, read and typed through a
  socket; its serial line is the board's /dev/ttyAMA0, whose far end is a
  second socket;
- signals, /proc reads and terminal settings go through the control shell;
- a port of the board is reached through a port of 127.0.0.1 forwarded to
  it, and the board sees every such client coming from qemu's gateway.
"""

import atexit
import base64
import os
import shlex
import socket
import time
import types

import pexpect
import pexpect.fdpexpect

import qemu_board

DEVICE = qemu_board.SERIAL_DEVICE
PROGRAM = qemu_board.PROGRAM
CONSOLE = qemu_board.CONSOLE_DEVICE
# Where every forwarded client comes from, as the program sees it.
CLIENT_ADDRESS = qemu_board.HOST_ADDRESS
# The board's sleep calls (32-bit ARM): nanosleep, clock_nanosleep and
# clock_nanosleep_time64, which glibc tries first.
SLEEP_CALLS = {162, 265, 407}

_board = None
_boot_error = None
_forwards = {}  # board port -> forwarded port of 127.0.0.1


def board():
    """The session's board, booted on first use. A boot that failed fails
    every later call with the same message instead of booting again."""
    global _board, _boot_error
    if _boot_error is not None:
        raise _boot_error
    if _board is None:
        _board = qemu_board.Board()
        atexit.register(_board.close)
        try:
            _board.boot()
        except qemu_board.BoardError as error:
            _boot_error = error
            raise
    return _board


def host_port(board_port):
    """The port of 127.0.0.1 that reaches `board_port` on the board; a
    forward is added the first time."""
    if board_port not in _forwards:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        board().forward(port, board_port)
        _forwards[board_port] = port
    return _forwards[board_port]


def port_is_free(port):
    """Whether nothing on the board listens on TCP `port`."""
    status, _ = board().shell(f"netstat -ltn | grep -q ':{port} '")
    return status != 0


def quiet_output(child):
    """What the console has sent that was not read yet; waits until it has
    been quiet for a moment."""
    child.expect([pexpect.TIMEOUT], timeout=0.3)
    return child.before


class BoardConsole:
    """The board's side of the program on its console, mixed into the
    tests' Program class in place of its local process handling."""

    def _spawn(self, args, timeout):
        self.board = board()
        # Whatever an earlier run left on the console line is no part of
        # this run's output.
        leftover = pexpect.fdpexpect.fdspawn(os.dup(self.board.console.fileno()))
        quiet_output(leftover)
        leftover.close()
        self.pid = self.board.start_program(*args)
        self.status = None
        self.child = pexpect.fdpexpect.fdspawn(os.dup(self.board.console.fileno()),
                                               timeout=timeout)

    def _shell(self, command):
        status, output = self.board.shell(command, timeout=self.child.timeout + 5)
        return status, output

    def wait_key_mode(self):
        # Polled on the board itself: one round trip instead of one a poll.
        modes = f"stty -F {CONSOLE} -a | grep -q -e ' icanon' -e ' echo '"
        status, _ = self._shell(f"timeout {int(self.child.timeout)} sh -c "
                                f"{shlex.quote(f'while {modes}; do :; done')}")
        if status != 0:
            self._fail("program never waited for a key")

    def signal(self, number):
        self.board.shell(f"kill -{int(number)} {self.pid}")

    def process_state(self):
        status, output = self._shell(f"cat /proc/{self.pid}/stat")
        if status != 0:
            self._fail("program is gone")
        return output[0].rsplit(")", 1)[1].split()[0]

    def current_call(self):
        status, output = self._shell(f"cat /proc/{self.pid}/syscall")
        word = output[0].split()[0] if status == 0 and output else ""
        return int(word) if word.isdigit() else None

    sleep_calls = SLEEP_CALLS

    def open_files(self):
        """(target, status flags) of each descriptor the program holds."""
        status, output = self._shell(
            f"cd /proc/{self.pid}/fd && for fd in *; do "
            "echo \"$(readlink $fd) $(sed -n 's/^flags:[[:space:]]*//p' ../fdinfo/$fd)\"; done")
        if status != 0:
            self._fail("could not read the program's descriptors on the board")
        return [(target, int(flags, 8)) for target, flags in
                (line.rsplit(" ", 1) for line in output)]

    def wait_exit(self):
        """The exit status (minus the signal number when a signal ended it)
        and the text printed since the last read."""
        try:
            status = self.board.wait_program(self.pid, self.child.timeout)
        except qemu_board.BoardError:
            self.output += quiet_output(self.child)
            self._fail("program did not end")
        self.status = status
        # The console's last bytes are out before the program's end is
        # reported: its last close waits until the UART has sent them.
        rest = quiet_output(self.child)
        self.output += rest
        if 128 < status <= 128 + 64:
            status = -(status - 128)
        return status, rest.decode(errors="replace")

    def close(self):
        if self.status is None:
            self.board.shell(f"kill -KILL {self.pid}")
            try:
                self.status = self.board.wait_program(self.pid, 30)
            except qemu_board.BoardError:
                pass
        self.child.close()


def _fetch(path):
    status, output = board().shell(f"base64 {path}")
    assert status == 0, f"cannot read {path} on the board"
    return base64.b64decode("".join(output))


def run_piped(stdin_bytes, *args):
    """Runs the program on the board with standard input from a file
    holding `stdin_bytes` and standard output and error in files; returns
    what subprocess.run returns."""
    encoded = base64.b64encode(stdin_bytes).decode()
    board().check(f"echo '{encoded}' | base64 -d >/tmp/stdin")
    argv = " ".join(shlex.quote(arg) for arg in [PROGRAM, *args])
    _, output = board().shell(f"{argv} </tmp/stdin >/tmp/stdout 2>/tmp/stderr; echo $?",
                              timeout=60)
    return types.SimpleNamespace(returncode=int(output[-1]), stdout=_fetch("/tmp/stdout"),
                                 stderr=_fetch("/tmp/stderr"))


def serial():
    """The far end of the board's serial line, emptied of earlier runs."""
    line = board().serial
    line.drain()
    return line


class DeviceAway:
    """/dev/ttyAMA0 moved aside while the context lasts."""

    def __enter__(self):
        board().check(f"mv {DEVICE} {DEVICE}.away")

    def __exit__(self, *exc):
        board().check(f"mv {DEVICE}.away {DEVICE}")


class PortHeld:
    """A listener on a port of the board while the context lasts; its port
    is the value of the context."""

    def __init__(self, port):
        self.port = port
        self.pid = None

    def __enter__(self):
        output = board().check(f"nc -l -p {self.port} >/dev/null & echo $!")
        self.pid = int(output[-1])
        board().check(f"timeout 10 sh -c 'until netstat -ltn | grep -q \":{self.port} \";"
                      " do :; done'")
        return self.port

    def __exit__(self, *exc):
        board().shell(f"kill {self.pid}")


class ProgramToFile:
    """The program on the board with its standard input from a file and
    its standard output and error in a file; the same calls as the local
    subprocess.Popen of the tests."""

    runs = 0

    def __init__(self, args, stdin_bytes):
        ProgramToFile.runs += 1
        self.board = board()
        self.input = f"/tmp/input.{ProgramToFile.runs}"
        self.path = f"/tmp/output.{ProgramToFile.runs}"
        encoded = base64.b64encode(stdin_bytes).decode()
        self.board.check(f"echo '{encoded}' | base64 -d >{self.input}")
        self.pid = self.board.start_program(*args, files=(self.input, self.path))
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            self.board.shell("true")  # takes in what the board reported meanwhile
            try:
                self._ended(self.board.wait_program(self.pid, 0))
            except qemu_board.BoardError:
                pass
        return self.returncode

    def wait(self, timeout):
        if self.returncode is None:
            self._ended(self.board.wait_program(self.pid, timeout))
        return self.returncode

    def _ended(self, status):
        # As subprocess reports it: minus the signal number for a signal.
        self.returncode = -(status - 128) if 128 < status <= 128 + 64 else status
        self.board.shell(f"rm -f {self.input}")

    def send_signal(self, number):
        self.board.shell(f"kill -{int(number)} {self.pid}")

    def kill(self):
        self.send_signal(9)
        self.wait(30)

    def output(self, tail=None):
        """What the program has written so far; with `tail`, only its last
        `tail` bytes."""
        if tail is None:
            return _fetch(self.path).decode(errors="replace")
        status, output = self.board.shell(f"tail -c {int(tail)} {self.path} | base64")
        return base64.b64decode("".join(output)).decode(errors="replace") if status == 0 else ""

    def remove(self):
        self.board.shell(f"rm -f {self.path}")


def connect_when_listening(port, proc, timeout):
    """A client connected once the program listens on `port`; raises
    ConnectionRefusedError when the program ended or did not listen in
    time. qemu takes a connection on a forwarded port itself, listener or
    not, so the board's socket table tells when the program listens."""
    deadline = time.monotonic() + timeout
    while port_is_free(port):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise ConnectionRefusedError(f"nothing listens on port {port} of the board")
    return socket.create_connection(("127.0.0.1", host_port(port)), timeout=timeout)
