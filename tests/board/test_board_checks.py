"""What only an emulated board shows, on the board named by SETPOINT_BOARD
(vexpress or pi0): the UART settings as its kernel holds them, the program
without its UART, the package as dpkg installed it, and the program's
memory while it serves a client. The board is the process's shared one
(qemu_board.shared_board), so these checks share a boot with the
end-to-end tests when pytest runs both."""

import os
import re
import socket
import sys
from pathlib import Path

import pexpect
import pexpect.fdpexpect
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import qemu_board  # noqa: E402

pytestmark = pytest.mark.skipif(
    os.environ.get("SETPOINT_TARGET") != "board",
    reason="needs an emulated board: its kernel's UART driver and the installed package"
           " (SETPOINT_TARGET=board, SETPOINT_BOARD=vexpress|pi0)")

# Hang guards only.
WAIT = 120
DEVICE = qemu_board.SERIAL_DEVICE
PROGRAM = qemu_board.PROGRAM
ARCHITECTURE = {"vexpress": "armhf", "pi0": "armel"}
# What the program sets on the serial line: 115200 baud, 8 data bits, no
# parity, one stop bit, no flow control, raw in and out, a read returns
# after one byte with no timer.
UART_SETTINGS = ["cs8", "cread", "clocal", "-parenb", "-cstopb", "-crtscts", "-hupcl",
                 "ignpar", "-icrnl", "-ixon", "-opost", "-isig", "-icanon", "-echo"]
# The README's bound for the program's peak resident memory.
MEMORY_BOUND_KIB = 2048


@pytest.fixture(scope="module")
def board():
    return qemu_board.shared_board()


class Console:
    """The program on the board's console, read through pexpect."""

    def __init__(self, board, *args):
        self.board = board
        leftover = pexpect.fdpexpect.fdspawn(os.dup(board.console.fileno()))
        # Whatever an earlier run left on the console is no part of this one.
        leftover.expect([pexpect.TIMEOUT], timeout=0.3)
        leftover.close()
        self.pid = board.start_program(*args)
        self.child = pexpect.fdpexpect.fdspawn(os.dup(board.console.fileno()), timeout=WAIT)
        self.ended = False

    def expect(self, text):
        self.child.expect_exact(text)

    def send(self, data):
        self.child.send(data)

    def wait_key_mode(self):
        modes = f"stty -F {self.board.console_device} -a | grep -q -e ' icanon' -e ' echo '"
        status, _ = self.board.shell(f"timeout {WAIT} sh -c \"while {modes}; do :; done\"",
                                     timeout=WAIT + 10)
        assert status == 0, f"the program did not wait for a key within {WAIT} s"

    def close(self):
        if not self.ended:
            self.board.shell(f"kill -KILL {self.pid}")
            self.board.wait_program(self.pid, WAIT)
        self.child.close()


@pytest.fixture
def console(board):
    started = []

    def start(*args):
        started.append(Console(board, *args))
        return started[-1]

    yield start
    for one in started:
        one.close()


def test_uart_settings_as_the_kernel_holds_them_while_the_program_runs(board, console):
    program = console()
    program.expect("p - increment Right")
    status, output = board.shell(f"stty -F {DEVICE} -a 2>/dev/null")
    assert status == 0, output
    text = " ".join(output)
    words = set(re.split(r"[;\s]+", text))
    assert "speed 115200 baud" in text
    assert [flag for flag in UART_SETTINGS if flag not in words] == []
    assert re.search(r"\bmin = 1;", text) and re.search(r"\btime = 0;", text), text


def test_a_missing_uart_ends_the_program_with_255(board):
    board.check(f"mv {DEVICE} {DEVICE}.away")
    try:
        status, output = board.shell(f"{PROGRAM}; echo \"status $?\"")
    finally:
        board.check(f"mv {DEVICE}.away {DEVICE}")
    assert output == [f"Initializing serial port driver {DEVICE}...",
                      f"{DEVICE}: No such file or directory", "status 255"]


def test_package_files_are_installed_where_the_package_says_and_unchanged(board):
    listed = board.check("cat /var/lib/dpkg/info/setpoint-link.list")
    assert PROGRAM in listed and "/usr/share/man/man1/setpoint_link.1.gz" in listed
    missing = board.check("for path in $(cat /var/lib/dpkg/info/setpoint-link.list); do"
                          " [ -e \"$path\" ] || echo \"$path\"; done")
    assert missing == []
    # dpkg keeps the package's own checksums: every file as the package has it.
    assert board.shell("cd / && md5sum -c /var/lib/dpkg/info/setpoint-link.md5sums")[0] == 0
    assert board.shell(f"[ -x {PROGRAM} ]")[0] == 0


def test_package_is_installed_by_dpkg_for_the_boards_architecture(board):
    status = "\n".join(board.check("cat /var/lib/dpkg/status"))
    entries = {re.search(r"^Package: (.*)$", entry, re.M)[1]: entry
               for entry in status.split("\n\n") if entry.strip()}
    package = entries["setpoint-link"]
    assert re.search(r"^Status: install ok installed$", package, re.M)
    architecture = ARCHITECTURE[board.kind.name]
    assert re.search(rf"^Architecture: {architecture}$", package, re.M)
    # Whatever it depends on, the board's package database has it.
    depends = re.search(r"^Depends: (.*)$", package, re.M)
    for name in re.findall(r"([a-z0-9][a-z0-9.+-]+)(?: \([^)]*\))?",
                           depends[1] if depends else ""):
        assert re.search(r"^Status: install ok installed$", entries.get(name, ""), re.M), name


def test_peak_resident_memory_while_serving_a_client_stays_in_bound(board, console, capsys):
    port = 10000 + os.getpid() % 20000
    program = console(str(port))
    program.expect("p - increment Right")
    program.wait_key_mode()
    program.send("v")
    program.expect("Accepting connections...")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        host_port = probe.getsockname()[1]
    board.forward(host_port, port)
    with socket.create_connection(("127.0.0.1", host_port), timeout=WAIT) as client:
        program.expect(f"Connection accepted from {board.host_address}")
        client.sendall(b"".join(b"\xfd" + b"x" * 98 + b"\xff" for _ in range(200)))
    # After the whole stream: the peak holds whatever it took.
    program.expect("Reseting")
    peak = board.peak_memory_kib(program.pid)
    with capsys.disabled():
        print(f"\npeak resident memory of the program on the {board.kind.name} board,"
              f" serving a client: {peak} KiB")
    assert peak <= MEMORY_BOUND_KIB
