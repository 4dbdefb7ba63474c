"""Shared fixture of the end-to-end tests: the real program with its console
on a pseudo-terminal, the serial far end on a second one, TCP clients on
loopback. Every wait has a timeout; a failure shows the tail of what the
program printed.

With SETPOINT_TARGET=board the same tests run against the installed
package on the emulated board instead (board_target.py): one board for the
session, the program on its console UART, its serial line the board's
/dev/ttyAMA0, TCP clients through ports of 127.0.0.1 forwarded to it."""

import errno
import os
import platform
import re
import signal
import socket
import struct
import subprocess
import termios
import time

import pexpect
import pytest

from vserial import VirtualSerial

ON_BOARD = os.environ.get("SETPOINT_TARGET") == "board"
if ON_BOARD:
    import board_target

    PROGRAM = board_target.PROGRAM
    EMULATOR = []
    DEVICE = board_target.DEVICE
    CLIENT_ADDRESS = board_target.CLIENT_ADDRESS
    TIMEOUT = 60
else:
    PROGRAM = os.environ["SETPOINT_LINK"]
    EMULATOR = os.environ.get("SETPOINT_EMULATOR", "").split()
    DEVICE = os.environ["SETPOINT_SERIAL_DEVICE"]
    # A client's address as the program sees it; None: the client's own.
    CLIENT_ADDRESS = None
    # Generous: the same tests run under user-mode emulation.
    TIMEOUT = 60 if EMULATOR else 20

MENU = [
    "",
    "",
    "Menu of Selections",
    "DO NOT PRESS CTRL-C when in this menu selection",
    "e - Exit Application",
    "v - Done.  Connect to LabView",
    "s - enter Desired Velocity Setpoint",
    "q - increment Left",
    "p - increment Right",
]
STARTUP = [f"Initializing serial port driver {DEVICE}...", "set", "...OK", "."]


def command(*args):
    return EMULATOR + [PROGRAM, *args]


def process_state(pid):
    """The state letter of process `pid` (R, S, T, ...)."""
    with open(f"/proc/{pid}/stat") as stat:
        # The command name in parentheses may hold blanks; the state follows it.
        return stat.read().rsplit(")", 1)[1].split()[0]


class Program:
    """The program on a pty. Output is read as text lines (the pty turns
    each line feed into CR LF; lines are compared without it)."""

    def __init__(self, *args):
        self.output = b""  # everything read so far
        self._spawn(args, TIMEOUT)

    def _spawn(self, args, timeout):
        argv = command(*args)
        self.child = pexpect.spawn(argv[0], argv[1:], timeout=timeout)

    def tail(self):
        return self.output[-1500:].decode(errors="replace")

    def _fail(self, what):
        pytest.fail(f"{what}\n--- program output (tail) ---\n{self.tail()}", pytrace=False)

    def _read_until(self, pattern):
        try:
            self.child.expect(pattern)
        except pexpect.TIMEOUT:
            self.output += self.child.before
            self._fail(f"timed out waiting for {pattern!r}")
        except pexpect.EOF:
            self.output += self.child.before
            self._fail(f"program ended before {pattern!r}")
        consumed = self.child.before + self.child.after
        self.output += consumed
        return consumed

    def read_lines(self, count):
        """The next `count` lines, as text without line ends."""
        lines = []
        for _ in range(count):
            raw = self._read_until(b"\r\n")
            lines.append(raw[:-2].decode(errors="replace"))
        return lines

    def expect_lines(self, expected):
        self.compare_lines(expected, self.read_lines(len(expected)))

    def compare_lines(self, expected, got):
        if got != expected:
            self._fail(f"lines differ:\n  expected {expected!r}\n  got      {got!r}")

    def expect_text(self, text):
        """Reads up to and including `text` (a str); returns what came before."""
        raw = self._read_until(re.escape(text.encode()))
        return raw[: -len(text.encode())].decode(errors="replace")

    def wait_key_mode(self):
        """Waits until the program reads a key with line mode and echo off,
        so that a key sent now is taken as a key and not echoed."""
        deadline = time.monotonic() + TIMEOUT
        while termios.tcgetattr(self.child.child_fd)[3] & (termios.ICANON | termios.ECHO):
            if time.monotonic() > deadline:
                self._fail("program never waited for a key")
            time.sleep(0.005)

    def start(self):
        self.expect_lines(STARTUP)
        self.expect_lines(MENU)

    def press(self, key, menu_after=True):
        """Sends one key at the menu; with `menu_after`, reads up to the
        next menu and returns the lines printed in between."""
        self.wait_key_mode()
        self.child.send(key)
        if not menu_after:
            return None
        before = self.expect_text("\r\n".join(MENU) + "\r\n")
        return before.split("\r\n")[:-1]

    def type_line(self, text):
        """Answers the setpoint prompt with `text` and Enter."""
        self.expect_text("Enter Desired Velocity Setpoint\r\n")
        self.child.send(text + "\r")

    def signal(self, number):
        self.child.kill(number)

    def process_state(self):
        return process_state(self.child.pid)

    def hold_still(self):
        """Stops the program (SIGSTOP) and waits until it is stopped, so
        that a step taken now lands where the program stands, however slow
        the machine; `go_on` lets it run again."""
        self.signal(signal.SIGSTOP)
        deadline = time.monotonic() + TIMEOUT
        while self.process_state() not in ("T", "t"):
            if time.monotonic() > deadline:
                self._fail("program did not stop")
            time.sleep(0.005)

    def go_on(self):
        self.signal(signal.SIGCONT)

    def current_call(self):
        """The number of the system call the program is in, or None."""
        return current_call(self.child.pid)

    @property
    def sleep_calls(self):
        """The numbers of the system calls that a sleep can be in."""
        if SLEEP_CALLS is None:
            pytest.skip(f"the sleep call numbers of a {platform.machine()} host are not known")
        return SLEEP_CALLS

    def open_files(self):
        """(target, status flags) of each descriptor the program holds.
        Under qemu-user and valgrind the process is the emulator, which
        holds the program's descriptors."""
        files = []
        for fd in os.listdir(f"/proc/{self.child.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.child.pid}/fd/{fd}")
                with open(f"/proc/{self.child.pid}/fdinfo/{fd}") as info:
                    flags = int(re.search(r"^flags:\s+([0-7]+)$", info.read(), re.M)[1], 8)
            except FileNotFoundError:
                continue  # closed meanwhile
            files.append((target, flags))
        return files

    def wait_exit(self):
        """Reads to the end; returns the exit status (minus the signal
        number when a signal ended it) and the text printed since the last
        read."""
        try:
            self.child.expect(pexpect.EOF)
        except pexpect.TIMEOUT:
            self.output += self.child.before
            self._fail("program did not end")
        rest = self.child.before
        self.output += rest
        self.child.wait()
        status = self.child.exitstatus
        if self.child.signalstatus is not None:
            status = -self.child.signalstatus
        return status, rest.decode(errors="replace")

    def close(self):
        if self.child.isalive():
            self.child.kill(signal.SIGKILL)
            self.child.wait()
        self.child.close(force=True)


if ON_BOARD:
    # The board's console and process handling in place of the local ones.
    Program = type("Program", (board_target.BoardConsole, Program), {})


@pytest.fixture
def serial():
    if ON_BOARD:
        yield board_target.serial()
        return
    line = VirtualSerial(DEVICE)
    yield line
    line.close()


@pytest.fixture
def no_device():
    """The serial device is absent while the test runs: nothing is linked
    at the build's device path, and on the board the device node is moved
    aside."""
    if not ON_BOARD:
        yield
        return
    with board_target.DeviceAway():
        yield


@pytest.fixture
def held_port():
    """A port on which another process listens while the test runs."""
    if ON_BOARD:
        with board_target.PortHeld(free_port()) as port:
            yield port
        return
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        yield holder.getsockname()[1]


@pytest.fixture
def program():
    """Factory: program(*args) starts the program on a pty."""
    started = []

    def start(*args):
        started.append(Program(*args))
        return started[-1]

    yield start
    for running in started:
        running.close()


def run_piped(stdin_bytes, *args):
    """Runs the program with standard input and output on pipes."""
    if ON_BOARD:
        return board_target.run_piped(stdin_bytes, *args)
    return subprocess.run(command(*args), input=stdin_bytes, capture_output=True,
                          timeout=TIMEOUT)


class ProgramToFile(subprocess.Popen):
    """The program with its standard input from `stdin_bytes` and its
    standard output and error in a file in `directory`."""

    def __init__(self, args, stdin_bytes, directory):
        self.path = directory / "out.txt"
        with open(self.path, "wb") as out:
            super().__init__(command(*args), stdin=subprocess.PIPE, stdout=out,
                             stderr=subprocess.STDOUT)
        self.stdin.write(stdin_bytes)
        self.stdin.close()

    def output(self, tail=None):
        """What the program has written so far; with `tail`, only its last
        `tail` bytes."""
        data = self.path.read_bytes()
        return data[-tail if tail else 0:].decode(errors="replace")

    def remove(self):
        self.path.unlink(missing_ok=True)


def program_to_file(args, stdin_bytes, directory):
    """Starts the program with its output in a file (see ProgramToFile)."""
    if ON_BOARD:
        return board_target.ProgramToFile(args, stdin_bytes)
    return ProgramToFile(args, stdin_bytes, directory)


def connect_when_listening(port, proc):
    """A client connected once the program `proc` listens on `port`; raises
    ConnectionRefusedError when it ended or did not listen in time."""
    if ON_BOARD:
        return board_target.connect_when_listening(port, proc, TIMEOUT)
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            return connect(port)
        except ConnectionRefusedError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def free_port():
    """A TCP port that nothing holds at the moment. Something else may take
    it before the program binds it: start the program through
    `on_a_free_port`."""
    with socket.socket() as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


DEFAULT_PORT = 10001
BIND_FAILED = "sockbind(): bind failed: Address already in use"
PORT_ATTEMPTS = 10


class PortTaken(Exception):
    """The program found its port taken: its bind failed with EADDRINUSE."""


def on_a_free_port(start):
    """Calls `start(port)` with a free port and returns its result. Other
    tests pick ports at the same time, so the program may lose its port
    between the pick and its own bind: `start` then raises PortTaken and
    the next free port is tried."""
    for _ in range(PORT_ATTEMPTS):
        try:
            return start(free_port())
        except PortTaken:
            continue
    pytest.fail(f"the program found {PORT_ATTEMPTS} free ports taken in a row", pytrace=False)


def port_is_free(port):
    """Whether the program could bind `port` now (it sets SO_REUSEADDR, so
    connections that are closing do not count)."""
    if ON_BOARD:
        return board_target.port_is_free(port)
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                return False
            raise
    return True


def connect(port, source="127.0.0.1"):
    """A client connected to the program on loopback, from address
    `source` (any 127.x.y.z)."""
    if ON_BOARD:
        if source != "127.0.0.1":
            pytest.skip(f"on the board every client comes from {CLIENT_ADDRESS},"
                        " qemu's gateway, whatever its own address")
        return socket.create_connection(("127.0.0.1", board_target.host_port(port)),
                                        timeout=TIMEOUT)
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                    source_address=(source, 0))


def announced_address(source="127.0.0.1"):
    """The address the program announces for a client from `source`."""
    return CLIENT_ADDRESS or source


def frame(payload):
    return b"\xfd" + payload + b"\xff"


def reset(client):
    """Closes the client with a reset instead of an orderly end."""
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


def link_phase_lines(port, argument=None):
    lines = [] if argument is None else [f"using port {argument}"]
    return lines + ["Setting signal handler...", "...OK"] + cycle_lines(port)


def cycle_lines(port):
    return ["Initializing listening connection...", f"Listening on port {port}",
            "....OK", "Accepting connections..."]


END_OF_CONNECTION = ["numrecChars = 0", "", "Reseting"]
PAUSE = "Waiting 2 Seconds to make sure socket data is cleaned from the network."


def to_link_phase(program, *args):
    """Starts the program and leaves the menu with 'v'."""
    console = program(*args)
    console.start()
    console.press("v", menu_after=False)
    return console


def start_listening(program, args, expected):
    """Starts the program with `args`, leaves the menu and reads the lines
    `expected` of the link phase up to "Accepting connections...". Raises
    PortTaken when, in place of the listening line, the bind failed because
    the port was taken (the program has then ended with 255)."""
    console = to_link_phase(program, *args)
    listening_at = expected.index("Initializing listening connection...") + 1
    console.expect_lines(expected[:listening_at])
    first = console.read_lines(1)
    if first == [BIND_FAILED] and console.wait_exit()[0] == 255:
        raise PortTaken()
    console.compare_lines(expected[listening_at:listening_at + 1], first)
    console.expect_lines(expected[listening_at + 1:])
    return console


def listening_server(program):
    """The program in the link phase on a free port, waiting for a client;
    returns it and the port."""
    def start(port):
        return start_listening(program, [str(port)], link_phase_lines(port, port)), port

    return on_a_free_port(start)


def on_the_default_port(start):
    """Returns `start()`, which starts the program on the default port;
    skipped when another process holds that port, before the start or by
    taking it first (`start` raises PortTaken)."""
    if not port_is_free(DEFAULT_PORT):
        pytest.skip(f"port {DEFAULT_PORT} is held by another process")
    try:
        return start()
    except PortTaken:
        pytest.skip(f"port {DEFAULT_PORT} was taken by another process as the program bound it")


def serve(console, port, source="127.0.0.1"):
    """Connects a client from address `source` and reads the announcement."""
    client = connect(port, source)
    console.expect_lines([f"Connection accepted from {announced_address(source)}", "."])
    return client


# The system calls a sleep can be in (nanosleep, clock_nanosleep), by the
# machine the tests run on. qemu-user and valgrind make these same host calls
# for the program they run.
SLEEP_CALLS = {"x86_64": {35, 230}, "aarch64": {101, 115}}.get(platform.machine())


def current_call(pid):
    """The number of the system call that process `pid` is in, or None
    when it is not in one."""
    with open(f"/proc/{pid}/syscall") as info:
        word = info.read().split()[0]
    return int(word) if word.isdigit() else None


def in_the_pause(console, step):
    """Reads the pause line, then holds the program still in its sleep and
    takes `step()` there; then lets the program go on. Held, the program
    cannot leave its pause, so the step lands inside it however slowly the
    program runs. Skipped only when the test itself could not act within
    the pause."""
    console.expect_lines([PAUSE])
    given_up = time.monotonic() + 2
    while True:
        console.hold_still()
        if console.current_call() in console.sleep_calls:
            break
        # Between the pause line and the sleep: let it go on into the sleep.
        console.go_on()
        if time.monotonic() > given_up:
            pytest.skip("the machine was too busy for the test to act within the 2 s pause")
        time.sleep(0.001)
    try:
        return step()
    finally:
        console.go_on()
