"""The installed package on an emulated board as the tests' target
(--target board:NAME), booted once for all its tests.

What the local target does with this machine's processes, files and ports
is done on the board through its control shell. A port of the board is
reached through a forwarded port of 127.0.0.1, and every such client comes
from qemu's gateway. No process of this machine can hold a board's port.
"""

import base64
import contextlib
import os
import shlex
import socket
import time
import types

import pexpect
import pexpect.fdpexpect
import pytest

import ports
import targets
from board import boards, qemu_board

# On 32-bit ARM glibc tries clock_nanosleep_time64 first.
ARM32_SLEEP_CALLS = frozenset({162, 265, 407})
SLEEP_CALLS = {"armel": ARM32_SLEEP_CALLS, "armhf": ARM32_SLEEP_CALLS,
               "arm64": frozenset({101, 115})}
# A port of the board that only the held-port case listens on.
HELD_PORT = 10002


def quiet_output(child):
    """What the console sent that was not read yet, once it is quiet."""
    child.expect([pexpect.TIMEOUT], timeout=0.3)
    return child.before


def exit_status(status):
    """The shell's 128 + N as subprocess's -N."""
    return -(status - 128) if 128 < status <= 128 + 64 else status


def stopped_in_call(before, stopped):
    """The call that a stopped task of a 64-bit kernel is in, or None.
    Such a kernel shows only "-1 SP PC", the PC put back onto the call's
    instruction. The same stack as `before` (the task's call just before
    the stop) and the instruction before its PC mean it stopped there."""
    if len(before) < 3 or not before[0].isdigit() or len(stopped) < 3:
        return None
    sp, pc = (int(word, 16) for word in before[-2:])
    held_sp, held_pc = (int(word, 16) for word in stopped[-2:])
    return int(before[0]) if held_sp == sp and pc - held_pc in (2, 4) else None


class BoardConsole(targets.Console):

    def __init__(self, target, args):
        self.board = target.board
        # Whatever an earlier run left on the console line is no part of
        # this run's output.
        leftover = pexpect.fdpexpect.fdspawn(os.dup(self.board.console.fileno()))
        quiet_output(leftover)
        leftover.close()
        self.pid = self.board.programs.start(*args)
        self.status = None
        self._call_before_stop = None
        super().__init__(target, pexpect.fdpexpect.fdspawn(os.dup(self.board.console.fileno()),
                                                           timeout=target.timeout))

    def wait_key_mode(self):
        # Polled on the board itself: one round trip instead of one a poll.
        modes = f"stty -F {self.board.console_device} -a | grep -q -e ' icanon' -e ' echo '"
        limit = int(self.target.timeout)
        status, _ = self.target.shell(f"timeout {limit} sh -c "
                                      f"{shlex.quote(f'while {modes}; do :; done')}",
                                      timeout=limit + 10)
        if status != 0:
            self.fail(f"waited {limit} s in vain for the program to read a key")

    def signal(self, number):
        self.target.shell(f"kill -{int(number)} {self.pid}")

    def process_state(self):
        status, output = self.target.shell(f"cat /proc/{self.pid}/stat")
        if status != 0:
            self.fail("program is gone")
        return targets.state_in_stat(output[0])

    def hold_still(self):
        if not self.board.record.stopped_call_hidden:
            return super().hold_still()
        # The call is read while the program is in it, and the stop comes
        # at once after, in the same command.
        _, output = self.target.shell(f"cat /proc/{self.pid}/syscall; kill -STOP {self.pid}")
        self._call_before_stop = output[0].split() if output else []
        return self.wait_stopped()

    def switches(self):
        status, output = self.target.shell(
            f"grep ctxt_switches /proc/{self.pid}/task/{self.pid}/status")
        if status != 0:
            self.fail("program is gone")
        return sum(int(line.split()[-1]) for line in output)

    def in_line_mode(self):
        _, output = self.target.shell(f"stty -F {self.board.console_device} -a")
        modes = " ".join(output).split()
        return "icanon" in modes and "echo" in modes

    def current_call(self):
        status, output = self.target.shell(f"cat /proc/{self.pid}/syscall")
        words = output[0].split() if status == 0 and output else []
        if words[:1] == ["-1"] and self._call_before_stop:
            return stopped_in_call(self._call_before_stop, words)
        return int(words[0]) if words and words[0].isdigit() else None

    def open_files(self):
        status, output = self.target.shell(
            f"cd /proc/{self.pid}/fd && for fd in *; do "
            "echo \"$(readlink $fd) $(sed -n 's/^flags:[[:space:]]*//p' ../fdinfo/$fd)\"; done")
        if status != 0:
            self.fail("could not read the program's descriptors on the board")
        return [(target, int(flags, 8)) for target, flags in
                (line.rsplit(" ", 1) for line in output)]

    def wait_exit(self):
        try:
            status = self.board.programs.wait(self.pid, self.target.timeout)
        except boards.BoardError:
            self.output += quiet_output(self.child)
            self.fail(f"waited {self.target.timeout} s in vain for the program to end")
        self.status = status
        # The console's last bytes are out before the program's end is
        # reported: its last close waits until the UART has sent them.
        rest = quiet_output(self.child)
        self.output += rest
        return exit_status(status), rest.decode(errors="replace")

    def close(self):
        if self.status is None:
            self.target.shell(f"kill -KILL {self.pid}")
            with contextlib.suppress(boards.BoardError):
                self.status = self.board.programs.wait(self.pid, self.target.timeout)
        self.child.close()


class BoardFileRun:
    """The calls of the local target's file run, on the board."""

    def __init__(self, target, args, stdin_bytes):
        target.runs += 1
        self.target = target
        self.board = target.board
        self.input = f"/tmp/input.{target.runs}"
        self.path = f"/tmp/output.{target.runs}"
        self.board.control.put(self.input, stdin_bytes)
        self.pid = self.board.programs.start(*args, files=(self.input, self.path))
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            self.target.shell("true")  # takes in what the board reported meanwhile
            with contextlib.suppress(boards.BoardError):
                self._ended(self.board.programs.wait(self.pid, 0))
        return self.returncode

    def wait(self, timeout):
        if self.returncode is None:
            self._ended(self.board.programs.wait(self.pid, timeout))
        return self.returncode

    def _ended(self, status):
        self.returncode = exit_status(status)
        self.target.shell(f"rm -f {self.input}")

    def send_signal(self, number):
        self.target.shell(f"kill -{int(number)} {self.pid}")

    def kill(self):
        self.send_signal(9)
        self.wait(self.target.timeout)

    def output(self, tail=None):
        """What the program has written so far; with `tail`, only its last
        `tail` bytes."""
        if tail is None:
            return self.target.fetch(self.path).decode(errors="replace")
        status, output = self.target.shell(f"tail -c {int(tail)} {self.path} | base64")
        return base64.b64decode("".join(output)).decode(errors="replace") if status == 0 else ""

    def size(self):
        return self.target.size_of(self.path)

    def remove(self):
        self.target.shell(f"rm -f {self.path}")


class BoardTarget(targets.Target):
    """Boots board `name`; boards.BoardError when it does not come up."""

    timeout = 60
    device = qemu_board.SERIAL_DEVICE
    program = qemu_board.PROGRAM

    def __init__(self, name):
        self.board = qemu_board.Board(boards.record_of(name))
        try:
            self.board.boot()
        except boards.BoardError:
            self.board.close()
            raise
        self.architecture = self.board.record.package_arch
        self.sleep_calls = SLEEP_CALLS[self.architecture]
        self._forwards = {}  # board port -> forwarded port of 127.0.0.1
        self.runs = 0

    def why_not(self, ability):
        if ability == targets.CLIENT_ADDRESS:
            return (f"on the board every client comes from {qemu_board.HOST_ADDRESS},"
                    " qemu's gateway, whatever its own address")
        if ability in (targets.HANDED_ON, targets.JOB_CONTROL):
            return ("the board's control shell starts the program with the mask, signal"
                    " actions and terminal of its own, and without job control")
        if ability == targets.LOCAL_PROCESS:
            return ("on the board the program runs as root, in the board, and its port is"
                    " reached only through a forward of its own")
        if ability in (targets.PACKET_FILTER, targets.KEEPALIVE_TIMES):
            return ("on the board a client's connection ends at qemu's user-mode network,"
                    " which answers for the client whatever becomes of it")
        if ability == targets.SERIAL_STALL:
            return "the board's UART is read by qemu, which never stops reading it"
        if ability == targets.PORT_SHARING:
            return "the board's nc cannot set SO_REUSEPORT"
        return None

    def shell(self, command, timeout=None):
        return self.board.shell(command, timeout=timeout or self.timeout)

    def check(self, command):
        return self.board.check(command, timeout=self.timeout)

    def size_of(self, path):
        return int(self.check(f"wc -c <{path}")[-1])

    def fetch(self, path):
        """Fails the test when the file cannot be read."""
        started = time.monotonic()
        try:
            return self.board.control.fetch(path)
        except boards.BoardError as error:
            pytest.fail(f"fetching {path} from the board, gave up after"
                        f" {time.monotonic() - started:.0f} s: {error}", pytrace=False)

    def start(self, *args):
        return BoardConsole(self, args)

    def run_piped(self, stdin_bytes, *args):
        status, output, errors = self.board.programs.run(stdin_bytes, *args,
                                                         timeout=self.timeout)
        return types.SimpleNamespace(returncode=exit_status(status), stdout=output,
                                     stderr=errors)

    def run_piped_with_closed(self, descriptor, stdin_bytes, *args):
        status, output, errors = self.board.programs.run(stdin_bytes, *args,
                                                         timeout=self.timeout, closed=descriptor)
        return types.SimpleNamespace(returncode=exit_status(status), stdout=output,
                                     stderr=errors)

    def start_to_file(self, args, stdin_bytes):
        return BoardFileRun(self, args, stdin_bytes)

    @contextlib.contextmanager
    def serial_line(self):
        self.board.serial.drain()
        yield self.board.serial

    @contextlib.contextmanager
    def device_away(self):
        self.check(f"mv {self.device} {self.device}.away")
        try:
            yield
        finally:
            self.check(f"mv {self.device}.away {self.device}")

    def host_port(self, board_port):
        """A forward is added the first time."""
        if board_port not in self._forwards:
            port = ports.free_port()
            self.board.forward(port, board_port)
            self._forwards[board_port] = port
        return self._forwards[board_port]

    @contextlib.contextmanager
    def port_held(self, share=False):
        if share:
            self.require(targets.PORT_SHARING)
        pid = int(self.check(f"nc -l -p {HELD_PORT} >/dev/null & echo $!")[-1])
        try:
            limit = int(self.timeout)
            # Looked for once a second: a loop without a pause would take
            # the one core of a Pi Zero from the nc it waits for.
            status, _ = self.shell(f"timeout {limit} sh -c 'until netstat -ltn |"
                                   f" grep -q \":{HELD_PORT} \"; do sleep 1; done'",
                                   timeout=limit + 10)
            if status != 0:
                pytest.fail(f"waited {limit} s in vain for nc to listen on port {HELD_PORT}"
                            " of the board", pytrace=False)
            yield HELD_PORT
        finally:
            self.shell(f"kill {pid}")

    @contextlib.contextmanager
    def device_locked(self):
        # The lock is taken on a descriptor of the subshell, which then
        # becomes the sleep that holds it.
        if self.shell("command -v flock")[0] != 0:
            pytest.skip("the board has no flock command")
        pid = int(self.check(f"(exec 9<{self.device} && flock -x 9 && exec sleep 100000)"
                             " >/dev/null 2>&1 & echo $!")[-1])
        try:
            limit = int(self.timeout)
            status, _ = self.shell(f"timeout {limit} sh -c 'while flock -n {self.device} true;"
                                   " do sleep 1; done'", timeout=limit + 10)
            if status != 0:
                pytest.fail(f"waited {limit} s in vain for flock to take the lock of"
                            f" {self.device} on the board", pytrace=False)
            yield
        finally:
            self.shell(f"kill {pid}")

    @contextlib.contextmanager
    def private_network(self):
        yield self

    def connect(self, port, source=targets.LOOPBACK):
        if source != targets.LOOPBACK:
            self.require(targets.CLIENT_ADDRESS)
        return targets.Client(socket.create_connection(
            (ports.LOOPBACK, self.host_port(port)), timeout=self.timeout))

    def connect_when_listening(self, port, run):
        # qemu takes a connection on a forwarded port itself, listener or
        # not, so the board's socket table tells when the program listens.
        def attempt():
            if not self.listens(port):
                raise ConnectionRefusedError
            return self.connect(port)

        return ports.connect_when_listening(port, lambda: run.poll() is None, self.timeout,
                                            attempt=attempt)

    def listens(self, port):
        status, _ = self.shell(f"netstat -ltn | grep -q ':{port} '")
        return status == 0

    def announced_address(self, source=targets.LOOPBACK):
        return qemu_board.HOST_ADDRESS

    def close(self):
        self.board.power_off()
        self.board.close()

    def clock(self):
        # The board's own: an emulated board's time need not keep pace with
        # this machine's (the Pi Zero's is counted by its instructions).
        return float(self.check("cat /proc/uptime")[0].split()[0])
