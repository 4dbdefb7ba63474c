"""Shared fixture of the end-to-end tests: the real program with its console
on a pseudo-terminal, the serial far end on a second one, TCP clients on
loopback. Every wait has a timeout; a failure shows the tail of what the
program printed."""

import os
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

PROGRAM = os.environ["SETPOINT_LINK"]
EMULATOR = os.environ.get("SETPOINT_EMULATOR", "").split()
DEVICE = os.environ["SETPOINT_SERIAL_DEVICE"]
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


class Program:
    """The program on a pty. Output is read as text lines (the pty turns
    each line feed into CR LF; lines are compared without it)."""

    def __init__(self, *args):
        argv = command(*args)
        self.child = pexpect.spawn(argv[0], argv[1:], timeout=TIMEOUT)
        self.output = b""  # everything read so far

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
        got = self.read_lines(len(expected))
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


@pytest.fixture
def serial():
    line = VirtualSerial(DEVICE)
    yield line
    line.close()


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
    return subprocess.run(command(*args), input=stdin_bytes, capture_output=True,
                          timeout=TIMEOUT)


def free_port():
    """A TCP port that nothing listens on at the moment."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect(port):
    """A client connected to the program on loopback."""
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)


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


def serve(console, port):
    """Connects a client and reads the announcement."""
    client = connect(port)
    console.expect_lines(["Connection accepted from 127.0.0.1", "."])
    return client
