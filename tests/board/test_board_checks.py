"""What only an emulated board shows, on the board named by SETPOINT_BOARD
(vexpress or pi0): the program's memory while it serves a client (the
UART settings, the missing UART and the package are checked by the
end-to-end suite, which runs on every board). The board is the process's shared one
(qemu_board.shared_board), so these checks share a boot with the
end-to-end tests when pytest runs both."""

import os
import socket
import sys
from pathlib import Path

import pexpect
import pexpect.fdpexpect
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tools" / "board"))

import qemu_board  # noqa: E402
from ports import free_port  # noqa: E402

pytestmark = pytest.mark.skipif(
    os.environ.get("SETPOINT_TARGET") != "board",
    reason="needs an emulated board: its kernel's UART driver and the installed package"
           " (SETPOINT_TARGET=board, SETPOINT_BOARD=vexpress|pi0)")

# Hang guards only.
WAIT = 120
# The bound for the program's peak resident memory (doc/performance.md).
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

    def expect_after_lines(self, text):
        """Reads line by line up to `text`: the wait is for each line, so a
        slow board's long output is no hang."""
        while self.child.expect_exact([text, "\n"]) != 0:
            pass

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


def test_peak_resident_memory_while_serving_a_client_stays_in_bound(board, console, capsys):
    port = 10000 + os.getpid() % 20000
    program = console(str(port))
    program.expect("p - increment Right")
    program.wait_key_mode()
    program.send("v")
    program.expect("Accepting connections...")
    host_port = free_port()
    board.forward(host_port, port)
    with socket.create_connection(("127.0.0.1", host_port), timeout=WAIT) as client:
        program.expect(f"Connection accepted from {board.host_address}")
        # Its lines are more than the program's 128 KiB of output storage.
        client.sendall(b"".join(b"\xfd" + b"x" * 98 + b"\xff" for _ in range(1200)))
    # After the whole stream. The program frees nothing, so what it holds
    # now is its peak.
    program.expect_after_lines("Reseting")
    peak = board.resident_memory_kib(program.pid)
    with capsys.disabled():
        print(f"\npeak resident memory of the program on the {board.kind.name} board,"
              f" serving a client: {peak} KiB")
    assert peak <= MEMORY_BOUND_KIB
