"""Where the end-to-end tests run the program, behind one interface.

What one target cannot do, a test asks with `require`, which skips the test
with the target's reason; a test never asks which target it runs on."""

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


# Written by tests/e2e/CMakeLists.txt.
BUILD_DESCRIPTION = "e2e-target.json"
TARGET_NAMES = "host, qemu-arm, qemu-aarch64, valgrind or board:NAME"
EMULATORS = ("qemu-arm", "qemu-aarch64")
VALGRIND = ["valgrind", "--tool=memcheck", "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect", "--track-fds=no"]


def valgrind_with_a_log_each(logs):
    """One log a run, named afresh: by process number, a reused number
    would overwrite an earlier report."""
    log = f'--log-file="$(mktemp -p {shlex.quote(logs)} XXXXXXXX.log)"'
    return ["sh", "-c", f'exec {" ".join(VALGRIND)} {log} "$@"', "valgrind"]


def make_target(name, build, valgrind_logs=None):
    """ValueError, in one line, for a name or build that does not fit."""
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
    return proc.fields_of(stat)[proc.STATE]


def startup_lines(device):
    return [f"Initializing serial port driver {device}...", "set", "...OK", "."]


class Target:
    """`timeout` bounds waits for one answer, never work that grows with
    its size."""

    timeout = 20
    device = None  # the serial device the program opens
    program = None  # the program's path where it runs
    # Enough to pass through the program's output storage many times over.
    flood_frames = 20000

    def why_not(self, ability):
        """Why this target cannot do `ability`; None when it can."""
        return None

    def require(self, ability):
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
        """(returncode, stdout, stderr) as subprocess.run gives them."""
        raise NotImplementedError

    def run_piped_with_closed(self, descriptor, stdin_bytes, *args):
        """As run_piped, with the standard `descriptor` (0, 1 or 2) closed
        when the program starts: its part of the result is empty."""
        raise NotImplementedError

    def start_to_file(self, args, stdin_bytes):
        """A FileRun: standard output and error in a file."""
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
        """Context: another program holds the serial device's lock."""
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
        """Context: this target with a network of its own, where every
        port is free. Skips the test where none can be made."""
        raise NotImplementedError

    def connect(self, port, source=LOOPBACK):
        """A Client from `source` where the target can choose it;
        ConnectionRefusedError when nothing listens."""
        raise NotImplementedError

    def connect_when_listening(self, port, run):
        """ConnectionRefusedError, saying why, when `run` ended first or
        did not listen within the timeout."""
        raise NotImplementedError

    def listens(self, port):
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
        """Exit status and output lines (both streams), where the program
        runs."""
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
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def dropped(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except TimeoutError:
            return False


class Console:
    """The program on a terminal, `child` its pexpect object. Lines are
    compared without the terminal's CR LF; a failure shows the tail of the
    output."""

    def __init__(self, target, child):
        self.target = target
        self.child = child
        self.output = b""  # everything read so far

    def wait_key_mode(self):
        """Waits until the program reads a key with line mode and echo off,
        so that a key sent now is taken as a key and not echoed."""
        raise NotImplementedError

    def signal(self, number):
        raise NotImplementedError

    def process_state(self):
        """R, S, T, ..."""
        raise NotImplementedError

    def current_call(self):
        """The system call the program is in, or None."""
        raise NotImplementedError

    def switches(self):
        """The main thread's context switches so far."""
        raise NotImplementedError

    def in_line_mode(self):
        raise NotImplementedError

    def output_file_text(self):
        """What the program wrote, started with `output_in_file`."""
        raise NotImplementedError

    def open_files(self):
        """(target, status flags) of each descriptor the program holds."""
        raise NotImplementedError

    def shorten_keepalive(self, idle, interval, count):
        """Only the times: whether keepalive is on stays the program's
        own doing."""
        raise NotImplementedError

    def wait_exit(self):
        """The exit status (-N for signal N) and the text since the last
        read."""
        raise NotImplementedError

    def close(self):
        raise NotImplementedError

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
        """What came before `text`, which is read too."""
        raw = self._read_until(re.escape(text.encode()))
        return raw[: -len(text.encode())].decode(errors="replace")

    def start(self):
        self.expect_lines(startup_lines(self.target.device))
        self.expect_lines(MENU)

    def press(self, key, menu_after=True):
        """With `menu_after`, the lines up to the next menu; a last piece
        without a line end is a line too."""
        self.wait_key_mode()
        self.send(key)
        if not menu_after:
            return None
        lines = self.expect_text("\r\n".join(MENU) + "\r\n").split("\r\n")
        return lines[:-1] if lines[-1] == "" else lines

    def send(self, text):
        self.child.send(text)

    def type_line(self, text):
        """Answers the setpoint prompt with `text` and Enter."""
        self.expect_text("Enter Desired Velocity Setpoint\r\n")
        self.send(text + "\r")

    def hold_still(self):
        """A step taken now lands where the program stands, however slow
        the machine; `go_on` lets it run again."""
        self.signal(signal.SIGSTOP)
        self.wait_stopped()

    def wait_stopped(self):
        started = time.monotonic()
        while self.process_state() not in ("T", "t"):
            if time.monotonic() - started > self.target.timeout:
                self.fail(f"waited {self.target.timeout} s in vain for the program to stop")
            time.sleep(0.005)

    def go_on(self):
        self.signal(signal.SIGCONT)
