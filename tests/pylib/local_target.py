"""The build on this machine as the tests' target, run directly
(HostTarget) or through an emulator command (EmulatedTarget).

The session runs in namespaces of its own (own_namespaces.py), so its
loopback and terminals are no other job's; where the system allows none, a
picked port may be lost to another job and the tests pick a new one."""

import contextlib
import copy
import ctypes
import json
import os
import platform
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time

import pexpect
import pytest

import own_namespaces
import ports
import targets
from signal_defaults import restore_ending_signals
from toolkit.virtual_serial import VirtualSerial

# By this machine's numbers: an emulator makes the same host calls.
HOST_SLEEP_CALLS = {"x86_64": frozenset({35, 230}), "aarch64": frozenset({101, 115})}
HOST_WRITE_CALLS = {"x86_64": frozenset({1, 20}), "aarch64": frozenset({64, 66})}
# pidfd_getfd has this number on every architecture.
PIDFD_GETFD = 438


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return targets.state_in_stat(stat.read())


def current_call(pid):
    """The system call that process `pid` is in, or None."""
    with open(f"/proc/{pid}/syscall") as info:
        word = info.read().split()[0]
    return int(word) if word.isdigit() else None


def switches(pid):
    """The context switches of the main thread of process `pid` so far."""
    with open(f"/proc/{pid}/task/{pid}/status") as status:
        counts = re.findall(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)$", status.read(), re.M)
    return sum(int(count) for count in counts)


def open_files(pid):
    """(target, status flags) of each descriptor process `pid` holds."""
    files = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                flags = int(re.search(r"^flags:\s+([0-7]+)$", info.read(), re.M)[1], 8)
        except FileNotFoundError:
            continue  # closed meanwhile
        files.append((target, flags))
    return files


def descriptor_of(pid, fd):
    """A descriptor of this process on the open file of `fd` of `pid`."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        mine = libc.syscall(PIDFD_GETFD, pidfd, fd, 0)
    finally:
        os.close(pidfd)
    if mine < 0:
        number = ctypes.get_errno()
        raise OSError(number, f"pidfd_getfd: {os.strerror(number)}")
    return mine


def connections_of(pid):
    """The connected TCP sockets of process `pid`, as sockets of this
    process on the same open files."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError):
            if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                continue
        sock = socket.socket(fileno=descriptor_of(pid, int(fd)))
        try:
            sock.getpeername()
        except OSError:
            sock.close()
            continue
        if sock.type == socket.SOCK_STREAM and sock.family == socket.AF_INET:
            found.append(sock)
        else:
            sock.close()
    return found


class Loopback:

    def command(self, argv):
        return list(argv)

    def connect(self, port, source, timeout):
        return ports.connect(port, timeout, source)


# Keeps the namespace until its standard input ends.
KEEPER = """
import sys
import own_namespaces
own_namespaces.loopback_up()
print("up", flush=True)
sys.stdin.read()
"""

# Hands back the connected socket, or the error number of the connect.
CONNECTOR = """
import socket, sys
channel = socket.socket(fileno=int(sys.argv[1]))
port, source, timeout = int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
try:
    client = socket.create_connection(("127.0.0.1", port), timeout, (source, 0))
except OSError as error:
    channel.sendall(str(error.errno).encode())
else:
    socket.send_fds(channel, [b"connected"], [client.fileno()])
"""


class PrivateNetwork:
    """A network namespace with only loopback up, kept by a small process
    while this object lives. Programs run in it through `command`; a
    helper inside it connects clients and hands their sockets back."""

    def __init__(self, timeout):
        self.timeout = timeout
        as_root = os.geteuid() == 0
        unshare = ["unshare", "--net"] if as_root else ["unshare", "--user", "--map-root-user",
                                                        "--net"]
        try:
            # The keeper imports the namespace helper from where this did.
            helpers = os.path.dirname(own_namespaces.__file__)
            self.keeper = subprocess.Popen(unshare + [sys.executable, "-c", KEEPER],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE,
                                           env={**os.environ, "PYTHONPATH": helpers})
        except FileNotFoundError:
            pytest.skip("no network namespace of the test's own can be made here:"
                        " unshare is missing")
        self._wait_up()
        namespaces = f"/proc/{self.keeper.pid}/ns"
        user = [] if as_root else [f"--user={namespaces}/user", "--preserve-credentials"]
        self.enter = ["nsenter", *user, f"--net={namespaces}/net", "--"]

    def _wait_up(self):
        ready, _, _ = select.select([self.keeper.stdout], [], [], self.timeout)
        if ready and self.keeper.stdout.readline() == b"up\n":
            return
        self.close()
        error = self.keeper.stderr.read().decode(errors="replace").strip()
        if error.startswith("unshare:"):
            pytest.skip(f"no network namespace of the test's own can be made here ({error})")
        pytest.fail(f"the private network did not come up within {self.timeout} s: {error}",
                    pytrace=False)

    def command(self, argv):
        return self.enter + list(argv)

    def connect(self, port, source, timeout):
        mine, theirs = socket.socketpair()
        with mine, theirs:
            helper = subprocess.Popen(
                self.command([sys.executable, "-c", CONNECTOR, str(theirs.fileno()), str(port),
                              source, str(timeout)]),
                pass_fds=[theirs.fileno()], stderr=subprocess.PIPE)
            theirs.close()
            # The helper's own connect is bounded by `timeout`; this only
            # stops a helper that hangs before it.
            mine.settimeout(timeout + self.timeout)
            answer, fds, _, _ = socket.recv_fds(mine, 64, 1)
            _, error = helper.communicate(timeout=self.timeout)
        if fds:
            client = socket.socket(fileno=fds[0])
            client.settimeout(timeout)
            return client
        if answer.isdigit():
            number = int(answer)
            raise OSError(number, os.strerror(number))
        raise OSError(f"connecting inside the private network failed: {error.decode().strip()}")

    def close(self):
        if self.keeper.poll() is None:
            self.keeper.stdin.close()
            try:
                self.keeper.wait(self.timeout)
            except subprocess.TimeoutExpired:
                self.keeper.kill()
                self.keeper.wait()


class LocalConsole(targets.Console):
    """The program on a pseudo-terminal of this machine. Under an emulator
    the process is the emulator, which holds the program's descriptors."""

    def __init__(self, target, argv, handed_on=None, env=None):
        self.handed_on = handed_on or HandedOn()
        super().__init__(target, pexpect.spawn(argv[0], argv[1:], timeout=target.timeout,
                                               env=env, preexec_fn=self.handed_on.apply))
        self.pid = self.child.pid

    def wait_key_mode(self):
        started = time.monotonic()
        while termios.tcgetattr(self.child.child_fd)[3] & (termios.ICANON | termios.ECHO):
            if time.monotonic() - started > self.target.timeout:
                self.fail(f"waited {self.target.timeout} s in vain for the program to read a key")
            time.sleep(0.005)

    def signal(self, number):
        self.child.kill(number)

    def process_state(self):
        return process_state(self.pid)

    def current_call(self):
        return current_call(self.pid)

    def switches(self):
        return switches(self.pid)

    def in_line_mode(self):
        wanted = termios.ICANON | termios.ECHO
        return termios.tcgetattr(self.child.child_fd)[3] & wanted == wanted

    def open_files(self):
        return open_files(self.pid)

    def output_file_text(self):
        with open(self.handed_on.output_file, "rb") as output:
            return output.read().decode(errors="replace")

    def shorten_keepalive(self, idle, interval, count):
        try:
            connections = connections_of(self.pid)
        except PermissionError as error:
            pytest.skip(f"the program's connection cannot be reached from outside: {error}")
        if len(connections) != 1:
            self.fail(f"the program holds {len(connections)} client connections, not one")
        with connections[0] as connection:
            for option, value in ((socket.TCP_KEEPIDLE, idle), (socket.TCP_KEEPINTVL, interval),
                                  (socket.TCP_KEEPCNT, count)):
                connection.setsockopt(socket.IPPROTO_TCP, option, value)

    def wait_exit(self):
        try:
            self.child.expect(pexpect.EOF)
        except pexpect.TIMEOUT:
            self.output += self.child.before
            self.fail(f"waited {self.child.timeout} s in vain for the program to end")
        rest = self.child.before
        self.output += rest
        self.child.wait()
        status = self.child.exitstatus
        if self.child.signalstatus is not None:
            status = -self.child.signalstatus
        return status, rest.decode(errors="replace")

    def close(self):
        if self.child.isalive():
            self.child.kill(9)
            self.child.wait()
        self.child.close(force=True)


class HandedOn:
    """Set in the child before the program starts (targets.Target.start)."""

    def __init__(self, ignored=(), blocked=(), nonblocking=False, output_file=None):
        self.ignored, self.blocked = ignored, blocked
        self.nonblocking, self.output_file = nonblocking, output_file

    def apply(self):
        restore_ending_signals()
        for number in self.ignored:
            signal.signal(number, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, self.blocked)
        if self.nonblocking:
            # An open of its own, so that only standard input is non-blocking.
            terminal = os.open(os.ttyname(0), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            os.dup2(terminal, 0)
            os.close(terminal)
        if self.output_file:
            output = os.open(self.output_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(output, 1)
            os.dup2(output, 2)
            os.close(output)


class LocalFileRun(subprocess.Popen):

    def __init__(self, argv, stdin_bytes, path):
        self.path = path
        with open(path, "wb") as out:
            super().__init__(argv, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                             preexec_fn=restore_ending_signals)
        self.stdin.write(stdin_bytes)
        self.stdin.close()

    def process_state(self):
        return process_state(self.pid)

    def current_call(self):
        return current_call(self.pid)

    def output(self, tail=None):
        """What the program has written so far; with `tail`, only its last
        `tail` bytes."""
        with open(self.path, "rb") as out:
            if tail is not None:
                out.seek(max(0, os.fstat(out.fileno()).st_size - tail))
            return out.read().decode(errors="replace")

    def size(self):
        return os.path.getsize(self.path)

    def remove(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)


class HostTarget(targets.Target):

    emulator = ()

    def __init__(self, program, device):
        self.program = program
        self.device = device
        own_namespaces.enter()
        self.network = Loopback()
        self.scratch = tempfile.mkdtemp(prefix="setpoint-e2e-")
        self.runs = 0

    def command(self, args):
        return self.network.command([*self.emulator, self.program, *args])

    def why_not(self, ability):
        if ability == targets.SLEEP_CALLS and platform.machine() not in HOST_SLEEP_CALLS:
            return f"the sleep call numbers of a {platform.machine()} host are not known"
        if ability == targets.PACKAGE:
            return "the program is a build of the source tree, not an installed package"
        if ability == targets.PACKET_FILTER:
            if isinstance(self.network, Loopback):
                return ("a client's packets are dropped or counted only in a network of the"
                        " test's own")
            if shutil.which("nft") is None:
                return "nft is missing (stages/deps.sh installs nftables)"
        if ability == targets.SERIAL_STALL and platform.machine() not in HOST_WRITE_CALLS:
            return f"the write call numbers of a {platform.machine()} host are not known"
        return None

    @property
    def sleep_calls(self):
        return HOST_SLEEP_CALLS.get(platform.machine(), frozenset())

    @property
    def write_calls(self):
        return HOST_WRITE_CALLS.get(platform.machine(), frozenset())

    def start(self, *args, ignored=(), blocked=(), nonblocking=False, output_in_file=False):
        self.runs += 1
        output = os.path.join(self.scratch, f"output.{self.runs}") if output_in_file else None
        return LocalConsole(self, self.command(args),
                            HandedOn(ignored, blocked, nonblocking, output))

    def start_as_job(self, *args):
        # No line editing: the shell reads its commands in line mode, so
        # that the terminal's modes tell the program's key read from it.
        shell = LocalConsole(self, ["bash", "--norc", "--noprofile", "--noediting", "-i"],
                             env={**os.environ, "PS1": "$ "})
        line = shlex.join(self.command(args))
        shell.expect_text("$ ")
        shell.send(line + "\r")
        shell.expect_text(line + "\r\n")
        return shell

    def run_piped(self, stdin_bytes, *args):
        return subprocess.run(self.command(args), input=stdin_bytes, capture_output=True,
                              timeout=self.timeout, preexec_fn=restore_ending_signals)

    def run_piped_with_closed(self, descriptor, stdin_bytes, *args):
        def close_it():
            restore_ending_signals()
            os.close(descriptor)

        return subprocess.run(self.command(args), input=None if descriptor == 0 else stdin_bytes,
                              capture_output=True, timeout=self.timeout, preexec_fn=close_it)

    def start_to_file(self, args, stdin_bytes):
        self.runs += 1
        return LocalFileRun(self.command(args), stdin_bytes,
                            os.path.join(self.scratch, f"output.{self.runs}"))

    @contextlib.contextmanager
    def serial_line(self):
        line = VirtualSerial(self.device)
        try:
            yield line
        finally:
            line.close()

    @contextlib.contextmanager
    def device_away(self):
        # The serial line is linked at the device path only while a test
        # asks for it; a link an earlier run left behind leads nowhere.
        if os.path.exists(self.device):
            pytest.fail(f"{self.device} opens although no test holds the serial line",
                        pytrace=False)
        yield

    @contextlib.contextmanager
    def port_held(self, share=False):
        with socket.create_server((ports.LOOPBACK, 0), reuse_port=share) as holder:
            yield holder.getsockname()[1]

    @contextlib.contextmanager
    def device_locked(self):
        # The lock is taken on a descriptor of the shell, which then becomes
        # the cat that holds it until its input ends.
        holder = subprocess.Popen(
            ["sh", "-c", 'exec 9<"$1" && flock -x 9 && echo held && exec cat', "holder",
             self.device], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ready, _, _ = select.select([holder.stdout], [], [], self.timeout)
            if not ready or holder.stdout.readline() != b"held\n":
                error = holder.stderr.read1().decode(errors="replace").strip() if ready else ""
                pytest.fail(f"flock did not take the lock of {self.device} within"
                            f" {self.timeout} s: {error}", pytrace=False)
            yield
        finally:
            holder.stdin.close()
            try:
                holder.wait(self.timeout)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()

    def nft(self, *args, commands=""):
        """nft's output, run in the target's network."""
        done = subprocess.run(self.network.command(["nft", *args]), input=commands.encode(),
                              capture_output=True, timeout=self.timeout)
        if done.returncode != 0:
            pytest.fail(f"nft failed: {done.stderr.decode(errors='replace').strip()}",
                        pytrace=False)
        return done.stdout.decode()

    # The test's rules, in a table of the test's own network; every packet
    # of loopback passes the output hook once.
    NFT_TABLE = ("table inet setpoint_test {\n"
                 "  chain out { type filter hook output priority 0; policy accept; }\n"
                 "}\n")

    def drop_packets_of(self, client):
        self.require(targets.PACKET_FILTER)
        port = client.sock.getsockname()[1]
        self.nft("-f", "-", commands=self.NFT_TABLE
                 + f"add rule inet setpoint_test out tcp sport {port} drop\n"
                 + f"add rule inet setpoint_test out tcp dport {port} drop\n")

    def packets_to(self, client):
        self.require(targets.PACKET_FILTER)
        port = client.sock.getsockname()[1]
        name = f"to_{port}"
        self.nft("-f", "-", commands=self.NFT_TABLE
                 + f"add counter inet setpoint_test {name}\n"
                 + f"add rule inet setpoint_test out tcp dport {port} counter name {name}\n")

        def packets():
            listed = json.loads(self.nft("-j", "list", "counter", "inet", "setpoint_test", name))
            return next(entry["counter"]["packets"] for entry in listed["nftables"]
                        if "counter" in entry)

        return packets

    @contextlib.contextmanager
    def private_network(self):
        network = PrivateNetwork(self.timeout)
        inside = copy.copy(self)
        inside.network = network
        try:
            yield inside
        finally:
            network.close()

    def connect(self, port, source=targets.LOOPBACK):
        return targets.Client(self.network.connect(port, source, self.timeout))

    def connect_when_listening(self, port, run):
        return targets.Client(ports.connect_when_listening(
            port, lambda: run.poll() is None, self.timeout,
            attempt=lambda: self.network.connect(port, targets.LOOPBACK, self.timeout)))

    def listens(self, port):
        try:
            self.network.connect(port, targets.LOOPBACK, self.timeout).close()
        except ConnectionRefusedError:
            return False
        return True

    def shell(self, command):
        done = subprocess.run(self.network.command(["sh", "-c", command]),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=self.timeout)
        return done.returncode, done.stdout.decode(errors="replace").splitlines()

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


class EmulatedTarget(HostTarget):
    """The build run through `emulator` (a list); each step may take
    longer."""

    timeout = 60

    def __init__(self, program, device, emulator):
        super().__init__(program, device)
        self.emulator = tuple(emulator)

    def why_not(self, ability):
        if ability == targets.CLOSED_DESCRIPTOR and any(
                "--log-file" in word for word in self.emulator):
            return ("the emulator opens its log file on the lowest free descriptor, so a"
                    " standard one closed for the program is open again when it starts")
        if ability == targets.JOB_CONTROL and "valgrind" in self.emulator:
            return ("valgrind does not carry out SIGTSTP's default action, so Ctrl-Z"
                    " never stops the program")
        return super().why_not(ability)
