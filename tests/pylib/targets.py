"""Where the end-to-end tests run the program, behind one interface.

A target starts the program with arguments and input: on a terminal
(`start`), with its standard streams on pipes (`run_piped`) or with its
output in a file (`start_to_file`). It gives the far end of the program's
serial line, client connections to the program's port and a shell on the
system the program runs on. What one target cannot do, a test asks with
`require`, which skips the test with the target's reason; a test never asks
which target it runs on.

The targets, made by `make_target` from their name (pytest's --target,
tests/conftest.py): the build on this machine (local_target.HostTarget),
the same through an emulator command such as qemu-arm or valgrind
(local_target.EmulatedTarget), and the installed package on an emulated
board (board_target.BoardTarget)."""

import json
import os
import re
import shlex
import signal
import socket
import struct
import time

import pexpect
import pytest

from toolkit import proc
from toolkit.ports import LOOPBACK

# What a test may ask a target for.
CLIENT_ADDRESS = "choose the address a client comes from"
SLEEP_CALLS = "tell a sleep from the program's other system calls"
PACKAGE = "show the installed package"
LOCAL_PROCESS = "run the program, and its clients, as processes of this machine"
CLOSED_DESCRIPTOR = "start the program itself with a standard descriptor closed"
PACKET_FILTER = "drop or count the packets of a client's connection"
KEEPALIVE_TIMES = "set the keepalive times of the program's connection from outside"
SERIAL_STALL = "keep the far end of the serial line from reading"
PORT_SHARING = "hold a port with SO_REUSEPORT set"
HANDED_ON = ("start the program with signals ignored or blocked, its terminal non-blocking"
             " or its output in a file, as a parent may hand them on")
JOB_CONTROL = "run the program as a job of an interactive shell with job control"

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


# What a build folder says of its program for the local targets; written
# by tests/e2e/CMakeLists.txt.
BUILD_DESCRIPTION = "e2e-target.json"
TARGET_NAMES = "host, qemu-arm, qemu-aarch64, valgrind or board:NAME"
# The emulators a cross build runs under, each a target of its own name.
EMULATORS = ("qemu-arm", "qemu-aarch64")
VALGRIND = ["valgrind", "--tool=memcheck", "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect", "--track-fds=no"]


def valgrind_with_a_log_each(logs):
    """valgrind as an emulator command whose every run logs to a file of its
    own in `logs`, named afresh: named by the process number, a run that got
    the number of an earlier one (the machine reuses them) would overwrite
    its report."""
    log = f'--log-file="$(mktemp -p {shlex.quote(logs)} XXXXXXXX.log)"'
    return ["sh", "-c", f'exec {" ".join(VALGRIND)} {log} "$@"', "valgrind"]


def make_target(name, build, valgrind_logs=None):
    """The target called `name`:
      host      the program of build folder `build`, run directly
      qemu-arm, qemu-aarch64
                the same under the build's emulator (a cross build for
                32-bit or 64-bit ARM)
      valgrind  the same under valgrind memcheck, one log a run in the
                folder `valgrind_logs`
      board:B   the installed package on emulated board B (boards.py)
    ValueError, in one line, for a name or build that does not fit."""
    if name.startswith("board:"):
        import board_target

        return board_target.BoardTarget(name[len("board:"):])
    if name not in ("host", "valgrind", *EMULATORS):
        raise ValueError(f"unknown target {name!r} (known: {TARGET_NAMES})")
    import local_target

    path = os.path.join(build, BUILD_DESCRIPTION)
    try:
        with open(path) as description:
            built = json.load(description)
    except OSError as error:
        raise ValueError(f"no build to test in {build} ({error.strerror}: {path})") from None
    program, device, emulator = built["program"], built["device"], built["emulator"]
    if name in ("host", *EMULATORS) and emulator and emulator[0] != name:
        raise ValueError(f"the build in {build} runs under {emulator[0]}: --target {emulator[0]}")
    if name in EMULATORS and not emulator:
        raise ValueError(f"the build in {build} runs on this machine: --target host")
    if name == "valgrind" and not valgrind_logs:
        raise ValueError("--target valgrind needs --valgrind-logs DIR")
    if name == "valgrind":
        emulator = valgrind_with_a_log_each(valgrind_logs)
    if emulator:
        return local_target.EmulatedTarget(program, device, emulator)
    return local_target.HostTarget(program, device)


def state_in_stat(stat):
    """The state letter (R, S, T, ...) in the text of a /proc/PID/stat."""
    return proc.fields_of(stat)[proc.STATE]


def startup_lines(device):
    return [f"Initializing serial port driver {device}...", "set", "...OK", "."]


class Target:
    """The interface every target offers. `timeout` is the longest one
    step of a test may take before it counts as hung: it bounds waits for
    one answer, never work that grows with its size."""

    timeout = 20
    device = None  # the serial device the program opens
    program = None  # the program's path where it runs
    # Frames of a flood: enough that their lines pass through the program's
    # 128 KiB of output storage many times over.
    flood_frames = 20000

    def why_not(self, ability):
        """Why this target cannot do `ability`; None when it can."""
        return None

    def require(self, ability):
        """Skips the calling test, with the reason, when `ability` is
        beyond this target."""
        reason = self.why_not(ability)
        if reason is not None:
            pytest.skip(reason)

    def start(self, *args, ignored=(), blocked=(), nonblocking=False, output_in_file=False):
        """The program started with `args`, on a terminal (a Console).
        Beyond the usual (needs HANDED_ON): the signals `ignored` ignored
        and `blocked` blocked; its standard input `nonblocking`; with
        `output_in_file`, its standard output and error in a file
        (Console.output_file_text), not on the terminal."""
        raise NotImplementedError

    def start_as_job(self, *args):
        """The program started with `args` by an interactive shell with job
        control on a terminal (a Console; needs JOB_CONTROL): Ctrl-Z stops
        it, and typing fg brings it back."""
        raise NotImplementedError

    def run_piped(self, stdin_bytes, *args):
        """Runs the program to its end with standard input from
        `stdin_bytes`; returns (returncode, stdout, stderr) as
        subprocess.run does."""
        raise NotImplementedError

    def run_piped_with_closed(self, descriptor, stdin_bytes, *args):
        """As run_piped, with the standard `descriptor` (0, 1 or 2) closed
        when the program starts: its part of the result is empty."""
        raise NotImplementedError

    def start_to_file(self, args, stdin_bytes):
        """The program started with standard input from `stdin_bytes` and
        standard output and error in a file (a FileRun)."""
        raise NotImplementedError

    def serial_line(self):
        """Context: the far end of the program's serial line, holding
        nothing from earlier runs."""
        raise NotImplementedError

    def device_away(self):
        """Context: the serial device is absent while it lasts."""
        raise NotImplementedError

    def port_held(self, share=False):
        """Context: a port on which another process listens; its value.
        With `share` the holder has set SO_REUSEPORT (PORT_SHARING)."""
        raise NotImplementedError

    def device_locked(self):
        """Context: another program (the flock command) holds the lock of
        the serial device while it lasts."""
        raise NotImplementedError

    def drop_packets_of(self, client):
        """From now on every packet of the `client`'s connection is lost,
        as when its machine loses power (PACKET_FILTER)."""
        raise NotImplementedError

    def packets_to(self, client):
        """A function giving how many packets have gone to `client` since
        this call (PACKET_FILTER)."""
        raise NotImplementedError

    def private_network(self):
        """Context: this target with a network of its own, where only the
        programs started through it listen, so every port is free. Skips
        the test, with the reason, where none can be made."""
        raise NotImplementedError

    def connect(self, port, source=LOOPBACK):
        """A Client connected to the program's `port`, from address
        `source` (any 127.x.y.z) where the target can choose it; raises
        ConnectionRefusedError when nothing listens."""
        raise NotImplementedError

    def connect_when_listening(self, port, run):
        """A Client connected once the program `run` (a FileRun) listens
        on `port`; raises ConnectionRefusedError, saying why, when it ended
        first or did not listen within the timeout."""
        raise NotImplementedError

    def listens(self, port):
        """Whether a program listens on `port` now."""
        raise NotImplementedError

    def announced_address(self, source=LOOPBACK):
        """The address the program announces for a client from `source`."""
        return source

    def clock(self):
        """Seconds on the clock the program's sleeps run by."""
        return time.monotonic()

    sleep_calls = frozenset()  # the system calls a sleep can be in
    write_calls = frozenset()  # the system calls a write can be in

    def shell(self, command):
        """Runs a shell command where the program runs; returns its exit
        status and its output lines (standard output and error)."""
        raise NotImplementedError

    def close(self):
        """Ends whatever the target started for the session."""


class Client:
    """A client connection to the program."""

    def __init__(self, sock):
        self.sock = sock

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()

    def reset(self):
        """Closes the connection with a reset instead of an orderly end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def dropped(self):
        """Whether the server ended the connection (closed or reset) within
        the connection's timeout."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except TimeoutError:
            return False


class Console:
    """The program on a terminal. Output is read as text lines (the
    terminal turns each line feed into CR LF; lines are compared without
    it). `child` is the pexpect object of the terminal; a target's subclass
    reaches the process behind it. Every wait ends after the target's
    timeout, and a failure shows the tail of what the program printed."""

    def __init__(self, target, child):
        self.target = target
        self.child = child
        self.output = b""  # everything read so far

    # --- what the target's subclass provides -----------------------------

    def wait_key_mode(self):
        """Waits until the program reads a key with line mode and echo off,
        so that a key sent now is taken as a key and not echoed."""
        raise NotImplementedError

    def signal(self, number):
        raise NotImplementedError

    def process_state(self):
        """The state letter of the program's process (R, S, T, ...)."""
        raise NotImplementedError

    def current_call(self):
        """The number of the system call the program is in, or None."""
        raise NotImplementedError

    def switches(self):
        """How often the program's main thread has left the processor so
        far, of its own accord or not (its context switches)."""
        raise NotImplementedError

    def in_line_mode(self):
        """Whether the program's terminal has line mode and echo on, as a
        shell needs it."""
        raise NotImplementedError

    def output_file_text(self):
        """What the program wrote, started with `output_in_file`."""
        raise NotImplementedError

    def open_files(self):
        """(target, status flags) of each descriptor the program holds."""
        raise NotImplementedError

    def shorten_keepalive(self, idle, interval, count):
        """Sets the keepalive times of the program's client connection, as
        TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT, from outside the
        program (KEEPALIVE_TIMES). Only the times: whether keepalive is on
        stays the program's own doing."""
        raise NotImplementedError

    def wait_exit(self):
        """Reads to the end; returns the exit status (minus the signal
        number when a signal ended it) and the text printed since the last
        read."""
        raise NotImplementedError

    def close(self):
        """Ends the program if it still runs."""
        raise NotImplementedError

    # --- reading and typing ----------------------------------------------

    def tail(self):
        return self.output[-1500:].decode(errors="replace")

    def fail(self, what):
        pytest.fail(f"{what}\n--- program output (tail) ---\n{self.tail()}", pytrace=False)

    def _read_until(self, pattern):
        try:
            self.child.expect(pattern)
        except pexpect.TIMEOUT:
            self.output += self.child.before
            self.fail(f"waited {self.child.timeout} s for {pattern!r} in vain")
        except pexpect.EOF:
            self.output += self.child.before
            self.fail(f"program ended before {pattern!r}")
        consumed = self.child.before + self.child.after
        self.output += consumed
        return consumed

    def read_raw_lines(self, count):
        """The next `count` lines, as bytes without line ends."""
        return [self._read_until(b"\r\n")[:-2] for _ in range(count)]

    def read_lines(self, count):
        """The next `count` lines, as text without line ends."""
        return [line.decode(errors="replace") for line in self.read_raw_lines(count)]

    def expect_lines(self, expected):
        self.compare_lines(expected, self.read_lines(len(expected)))

    def expect_raw_lines(self, expected):
        self.compare_lines(expected, self.read_raw_lines(len(expected)))

    def compare_lines(self, expected, got):
        if got != expected:
            self.fail(f"lines differ:\n  expected {expected!r}\n  got      {got!r}")

    def expect_text(self, text):
        """Reads up to and including `text` (a str); returns what came before."""
        raw = self._read_until(re.escape(text.encode()))
        return raw[: -len(text.encode())].decode(errors="replace")

    def start(self):
        """Reads the start-up lines and the menu."""
        self.expect_lines(startup_lines(self.target.device))
        self.expect_lines(MENU)

    def press(self, key, menu_after=True):
        """Sends one key at the menu; with `menu_after`, reads up to the
        next menu and returns all that was printed in between, as lines: a
        last piece without a line end is a line too."""
        self.wait_key_mode()
        self.send(key)
        if not menu_after:
            return None
        lines = self.expect_text("\r\n".join(MENU) + "\r\n").split("\r\n")
        return lines[:-1] if lines[-1] == "" else lines

    def send(self, text):
        """Types `text` on the terminal."""
        self.child.send(text)

    def type_line(self, text):
        """Answers the setpoint prompt with `text` and Enter."""
        self.expect_text("Enter Desired Velocity Setpoint\r\n")
        self.send(text + "\r")

    # --- the process -----------------------------------------------------

    def hold_still(self):
        """Stops the program (SIGSTOP) and waits until it is stopped, so
        that a step taken now lands where the program stands, however slow
        the machine; `go_on` lets it run again."""
        self.signal(signal.SIGSTOP)
        self.wait_stopped()

    def wait_stopped(self):
        """Waits until the program is stopped."""
        started = time.monotonic()
        while self.process_state() not in ("T", "t"):
            if time.monotonic() - started > self.target.timeout:
                self.fail(f"waited {self.target.timeout} s in vain for the program to stop")
            time.sleep(0.005)

    def go_on(self):
        self.signal(signal.SIGCONT)
