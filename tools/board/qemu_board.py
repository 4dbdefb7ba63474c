"""The emulated boards: qemu booted from the image that tools/board/image.sh
builds for a board kind, with the project's package installed. A library;
tools/board/console.py is its command line.

Kinds (`KINDS`):
  vexpress  qemu's vexpress-a9 (Cortex-A9) with Debian's armhf armmp kernel
  pi0       qemu's raspi0 (ARM1176, BCM2835) with Debian's armel rpi kernel

Each board has four lines, whatever its UARTs:
  serial   the board's /dev/ttyAMA0, a PL011; its far end is a file read
           here (`Board.serial`)
  console  the operator console, where the program runs; a socket here
           (`Board.console`)
  control  a shell for this side: `Board.shell()` runs a command there
  kernel   the kernel's console, kept in a log file for failure reports
The network is qemu's user-mode network with restrict=on; the only way in
is a TCP port forwarded from 127.0.0.1 on this machine, given at boot or
added later with `forward()`. Inside the board a forwarded client comes
from 10.0.2.2.

No wait here has a fixed deadline for work that grows: the control shell
may take as long as it likes while it keeps sending, and each limit only
ends a hang, with a message that says what was waited for and how long.
"""

import atexit
import base64
import ctypes
import gzip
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

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from ports import port_is_free  # noqa: E402
from vserial import VirtualSerial, process_start_time  # noqa: E402

IMAGES = os.path.join(ROOT, "build", "board-image")
# A hang guard, not a deadline: a board that boots in 15 s on a quiet
# machine may take several times that on a loaded one.
BOOT_TIMEOUT = float(os.environ.get("BOARD_BOOT_TIMEOUT", "300"))
# The longest the control shell may stay silent while a command runs.
SHELL_SILENCE = 120
# How long qemu's monitor may take over one reply.
QMP_REPLY_SECONDS = 120
SERIAL_DEVICE = "/dev/ttyAMA0"
PROGRAM = "/usr/bin/setpoint_link"
# Where a forwarded client comes from, as the board sees it.
HOST_ADDRESS = "10.0.2.2"
NETDEV = "net0"
RUN_DIR_PREFIX = "setpoint-board-"
# Ends the output of each command on the control shell, with its number.
END_MARK = "@@setpoint-board:"
OWNER_FILE = "owner"


class BoardError(Exception):
    """A fault of the board or its set-up, told in one line."""


class Vexpress:
    """qemu's vexpress-a9: four PL011 UARTs, one for each line, and a
    LAN9118 Ethernet."""

    name = "vexpress"
    title = "qemu vexpress-a9, Cortex-A9, Debian armhf"
    console_device = "/dev/ttyAMA1"

    @staticmethod
    def machine(files, chardevs, netdev):
        return [
            "-M", "vexpress-a9", "-m", "256M",
            "-audiodev", "none,id=snd0", "-global", "pl041.audiodev=snd0",
            "-kernel", files["vmlinuz"], "-dtb", files["board.dtb"],
            "-initrd", files["initramfs.cpio.gz"],
            # A kernel that panics restarts, which ends qemu (-no-reboot):
            # a board that cannot come up says so at once.
            "-append", "console=ttyAMA3 loglevel=6 panic=1",
            *chardevs,
            "-serial", "chardev:line", "-serial", "chardev:console",
            "-serial", "chardev:control", "-serial", "chardev:kernel",
            "-netdev", netdev, "-net", f"nic,model=lan9118,netdev={NETDEV}",
        ]


# The BCM2835's timer raises its interrupt when its counter equals a compare
# value, which the kernel sets a few microseconds ahead of the counter it
# has just read. In qemu the counter follows this machine's clock, so when
# qemu is held up between the two (this machine being busy), the compare
# value is already behind and the next interrupt comes after the counter
# has wrapped, 71 minutes on: every sleep on the board hangs. Counting the
# board's time by its instructions (1 ns each) makes the two accesses a few
# nanoseconds apart, however busy this machine is. The board's USB devices
# keep its processor running, so its time keeps close to this machine's
# without qemu's sleeping when the board idles (sleep=on would slow the
# board's clock to a third and less).
PI_ZERO_CLOCK = ["-icount", "shift=0,sleep=off"]


class PiZero:
    """qemu's raspi0: the PL011 is the serial line and the mini UART
    (ttyS1) the kernel's console. The board has no Ethernet and no more
    UARTs: the console, the control shell and the network are USB devices
    behind a hub on its USB controller (two FTDI serial adapters and a CDC
    Ethernet adapter), which the image's device tree puts in host mode."""

    name = "pi0"
    title = "qemu raspi0, ARM1176, Debian armel"
    console_device = "/dev/ttyUSB0"

    @staticmethod
    def machine(files, chardevs, netdev):
        return [
            "-M", "raspi0", *PI_ZERO_CLOCK,
            "-kernel", files["vmlinuz"], "-dtb", files["board.dtb"],
            "-initrd", files["initramfs.cpio.gz"],
            # qemu has no model of the power block, whose probe would end
            # in an external abort.
            "-append", "console=ttyS1,115200 loglevel=6 panic=1"
                       " initcall_blacklist=bcm2835_power_driver_init",
            *chardevs,
            "-serial", "chardev:line", "-serial", "chardev:kernel",
            # The ports are fixed: the board's init tells the two serial
            # adapters apart by the hub port they hang on.
            "-device", "usb-hub,bus=usb-bus.0,port=1",
            "-device", "usb-serial,chardev=console,bus=usb-bus.0,port=1.1",
            "-device", "usb-serial,chardev=control,bus=usb-bus.0,port=1.2",
            "-netdev", netdev, "-device", f"usb-net,netdev={NETDEV},bus=usb-bus.0,port=1.3",
        ]


KINDS = {kind.name: kind for kind in (Vexpress, PiZero)}
KIND_VARIABLE = "SETPOINT_BOARD"
# The kind a Board is of when none is named: $SETPOINT_BOARD, or vexpress.
DEFAULT_KIND = os.environ.get(KIND_VARIABLE) or Vexpress.name


def kind_of(name):
    """The board kind called `name`; raises BoardError for an unknown one."""
    try:
        return KINDS[name]
    except KeyError:
        raise BoardError(f"unknown board {name!r} (known: {', '.join(KINDS)})") from None


def image_dir(kind):
    """Where tools/board/image.sh puts the image of board `kind`."""
    return os.path.join(IMAGES, kind_of(kind).name)


def _die_with_parent():
    # qemu gets SIGKILL when the process that started it dies, however it
    # dies, so no board is left running behind a killed driver.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# --- run directories --------------------------------------------------------

def _owner_mark():
    return f"{os.getpid()} {process_start_time(os.getpid())}\n"


def _owner_is_gone(run_dir):
    """True when `run_dir` holds an owner mark of this tool whose process
    has ended. A directory without a readable mark is not judged."""
    try:
        with open(os.path.join(run_dir, OWNER_FILE)) as mark:
            pid, started = map(int, mark.read().split())
    except (OSError, ValueError):
        return False
    return process_start_time(pid) != started


def clear_left_behind(parent=None):
    """Removes the run directories that killed drivers left in `parent`
    (the temporary directory): those of this user whose owner mark names
    a process that is gone. Returns the paths removed."""
    parent = parent or tempfile.gettempdir()
    removed = []
    try:
        names = os.listdir(parent)
    except OSError:
        return removed
    for name in names:
        path = os.path.join(parent, name)
        if not name.startswith(RUN_DIR_PREFIX) or os.path.islink(path):
            continue
        try:
            if os.stat(path).st_uid != os.getuid():
                continue
        except OSError:
            continue
        if _owner_is_gone(path):
            shutil.rmtree(path, ignore_errors=True)
            removed.append(path)
    return removed


def _make_run_dir():
    clear_left_behind()
    path = tempfile.mkdtemp(prefix=RUN_DIR_PREFIX)
    with open(os.path.join(path, OWNER_FILE), "w") as mark:
        mark.write(_owner_mark())
    return path


# --- the lines ---------------------------------------------------------------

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

    # What the virtual serial line offers on top of pump and received.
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


# --- the board -----------------------------------------------------------------

class Board:
    """One qemu board of kind `kind` (a name of `KINDS`; default:
    DEFAULT_KIND). `forwards`: host ports forwarded at boot to the same
    port on the board. `image`: the directory of the boot files, by default
    the kind's image. Making one makes its run directory and clears those
    that killed drivers left; BoardError for an unknown kind.

    After `boot`: `serial` (the far end of /dev/ttyAMA0), `console` (a
    socket: the board's console), `console_device`,
    `program` (the installed program's path), `host_address` (where a
    forwarded client comes from, as the board sees it), `boot_seconds`."""

    def __init__(self, kind=None, forwards=(), image=None):
        kind = kind or DEFAULT_KIND
        self.kind = kind_of(kind)
        self.forwards = list(forwards)
        self.image = image or image_dir(kind)
        self.console_device = self.kind.console_device
        self.program = PROGRAM
        self.host_address = HOST_ADDRESS
        self.dir = _make_run_dir()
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
                raise BoardError(f"no board image at {path} (build it: bash tools/board/image.sh"
                                 f" --board {self.kind.name})")
        forwards = "".join(f",hostfwd=tcp:127.0.0.1:{port}-:{port}" for port in self.forwards)
        chardevs = [
            "-chardev", f"file,id=line,path={self._path('line')}",
            "-chardev", f"socket,id=console,path={self._path('console')},server=on,wait=on",
            "-chardev", f"socket,id=control,path={self._path('control')},server=on,wait=on",
            "-chardev", f"file,id=kernel,path={self._path('kernel.log')}",
        ]
        return ["qemu-system-arm", "-nodefaults", "-display", "none", "-no-reboot",
                "-qmp", f"unix:{self._path('qmp')},server=on,wait=on",
                *self.kind.machine(files, chardevs,
                                   f"user,id={NETDEV},restrict=on{forwards}")]

    def boot(self, timeout=BOOT_TIMEOUT, progress=None):
        """Starts qemu and waits until the board's control shell is up,
        calling `progress(seconds)` about every ten seconds meanwhile.
        Raises BoardError when it does not come up within `timeout`
        seconds; `close` then ends qemu and removes the run files."""
        for port in self.forwards:
            if not port_is_free(port):
                raise BoardError(f"port 127.0.0.1:{port} is already in use")
        argv = self._argv()
        started = time.monotonic()
        with open(self._path("qemu.log"), "wb") as log:
            # A session of its own: a Ctrl-C on the caller's terminal is the
            # caller's to handle, and qemu ends when the caller ends it.
            self.qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log,
                                         start_new_session=True, preexec_fn=_die_with_parent)
        deadline = started + timeout
        sockets = self._connect_all(["control", "qmp", "console"], deadline, timeout)
        self.serial = FarEnd(self._path("line"))
        self._relay = _Relay(sockets["console"])
        self.console = self._relay.user_side
        self._control = sockets["control"]
        # A monitor that stops answering must not hang the caller.
        sockets["qmp"].settimeout(QMP_REPLY_SECONDS)
        self._qmp = sockets["qmp"].makefile("rwb")
        self._qmp_start()
        self._wait_ready(started, timeout, progress)
        # The names of the console's device follow the order in which the
        # board found its devices.
        self.console_device = self.check(". /etc/lines; echo $console")[0]
        self.boot_seconds = time.monotonic() - started

    def _connect_all(self, names, deadline, timeout):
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
                raise BoardError(f"qemu did not open its character devices within {timeout:.0f} s"
                                 + self._qemu_log())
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

    def _wait_ready(self, started, timeout, progress):
        reported = 0  # progress is reported every ten seconds
        while True:
            waited = time.monotonic() - started
            if waited >= timeout:
                tail = self.kernel_log_tail()
                shown = f"its console ends:\n{tail}" if tail else "its console is still empty"
                raise BoardError(f"the board did not come up within {timeout:.0f} s (booting);"
                                 f" {shown}")
            if progress and waited >= reported + 10:
                reported = int(waited) // 10 * 10
                progress(reported)
            line = self._control_line_within(min(timeout - waited, 1), "booting")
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

    def power_off(self, timeout=120):
        """Powers the board off and waits for qemu to end; returns qemu's
        exit status. qemu is ended when it does not end within `timeout`
        seconds (a hang guard: a board powers off in about a second)."""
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
            self.qemu.wait(30)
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
            try:
                self._qmp.close()
            except OSError:
                pass  # its buffer could not be flushed to a qemu that is gone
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
        """The last lines the board's kernel console showed."""
        return self._tail("kernel.log")

    def _check_running(self, doing):
        if self.qemu.poll() is None:
            return
        tail = self.kernel_log_tail() if self.boot_seconds is None else ""
        shown = f"; its console ends:\n{tail}" if tail else ""
        raise BoardError(f"qemu ended (status {self.qemu.returncode}) {doing}{shown}"
                         + self._qemu_log())

    # --- the control shell ------------------------------------------------

    def _take_control_data(self, wait, doing):
        """Reads what the control line has sent within `wait` seconds;
        returns whether anything came."""
        ready, _, _ = select.select([self._control], [], [], max(wait, 0))
        if not ready:
            return False
        data = self._control.recv(65536)
        if not data:
            # The line closes when qemu ends: that is the fault to report.
            try:
                self.qemu.wait(5)
            except subprocess.TimeoutExpired:
                pass
            self._check_running(doing)
            raise BoardError(f"the board's control line closed ({doing})")
        self._pending += data
        return True

    def _control_line_within(self, wait, doing):
        """The next line of the control shell, or None when none is
        complete after `wait` seconds."""
        end = time.monotonic() + wait
        while b"\n" not in self._pending:
            self._check_running(doing)
            left = end - time.monotonic()
            if left <= 0:
                return None
            self._take_control_data(min(left, 0.5), doing)
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def _control_line(self, silence, doing, started):
        """The next line of the control shell; raises BoardError when the
        board sends nothing for `silence` seconds."""
        while True:
            line = self._control_line_within(silence, doing)
            if line is not None:
                return line
            if not self._pending:
                waited = time.monotonic() - started
                raise BoardError(f"the board sent nothing for {silence:.0f} s ({doing},"
                                 f" {waited:.0f} s in all); its kernel's console ends:\n"
                                 + self._tail("kernel.log", 5))

    def shell(self, command, timeout=SHELL_SILENCE):
        """Runs a shell command on the board; returns its exit status and
        output (standard output and error, line by line). `timeout` is the
        longest the board may stay silent meanwhile: a command that keeps
        printing may run as long as it needs. Raises BoardError when the
        board stays silent longer or qemu ends."""
        token = next(self._tokens)
        # One line: the board's shell runs each line it reads. A command
        # that ends in "&" needs no ";" before the closing brace.
        end = " " if command.rstrip().endswith("&") else "; "
        line = f"{{ {command}{end}}} </dev/null 2>&1; echo \"{END_MARK}{token} $?\"\n"
        self._control.sendall(line.encode())
        started = time.monotonic()
        output = []
        while True:
            line = self._control_line(timeout, f"running {command!r}", started)
            # Output that does not end in a line feed has the mark behind it.
            done = re.fullmatch(rf"(.*){END_MARK}(\d+) (\d+)", line)
            if done and done.group(2) != str(token):
                # The end of a command given up on earlier: none of it
                # belongs to this one.
                output.clear()
                continue
            if done:
                if done.group(1):
                    output.append(done.group(1))
                return int(done.group(3)), output
            if line.startswith("program "):
                self._events.append(line)
            else:
                output.append(line)

    def check(self, command, timeout=SHELL_SILENCE):
        """Runs a command that must succeed; returns its output lines.
        BoardError when it fails, naming its status and output."""
        status, output = self.shell(command, timeout)
        if status != 0:
            raise BoardError(f"on the board: {command!r} gave status {status}: {' '.join(output)}")
        return output

    def fetch(self, path):
        """The bytes of file `path` on the board. They travel compressed,
        so the time grows with what the file holds rather than its size,
        and there is no limit on the whole: only on the silence between
        two lines. BoardError when the file cannot be read."""
        status, output = self.shell(f"(set -o pipefail; gzip -1 -c {shlex.quote(path)} | base64)")
        if status != 0:
            raise BoardError(f"cannot read {path} on the board: {' '.join(output)}")
        return gzip.decompress(base64.b64decode("".join(output)))

    def put(self, path, data):
        """Writes `data` into file `path` on the board, in pieces short
        enough for the control shell's lines; BoardError when it cannot."""
        quoted = shlex.quote(path)
        self.check(f": >{quoted}.b64")
        encoded = base64.b64encode(gzip.compress(data, 1)).decode()
        piece = 3000
        for start in range(0, len(encoded), piece):
            self.check(f"echo {encoded[start:start + piece]} >>{quoted}.b64")
        self.check(f"base64 -d {quoted}.b64 | gunzip >{quoted}; rm -f {quoted}.b64")

    # --- the program ------------------------------------------------------

    def _take_events(self):
        """Moves the complete lines of the control line that are there now
        into the events; a line that is no event is dropped."""
        while b"\n" in self._pending or self._take_control_data(0, "while the program ran"):
            if b"\n" not in self._pending:
                continue
            line, self._pending = self._pending.split(b"\n", 1)
            line = line.decode(errors="replace").rstrip("\r")
            if line.startswith("program "):
                self._events.append(line)

    def _find_event(self, prefix):
        for index, line in enumerate(self._events):
            if line.startswith(prefix):
                del self._events[index]
                return line[len(prefix):].strip()
        return None

    def _event(self, prefix, timeout):
        started = time.monotonic()
        while True:
            self._take_events()
            found = self._find_event(prefix)
            if found is not None:
                return found
            self._check_running("while the program ran")
            waited = time.monotonic() - started
            if timeout is not None and waited >= timeout:
                raise BoardError(f"the board's program did not report {prefix!r}"
                                 f" within {timeout:.0f} s")
            poll = 0.5 if timeout is None else min(0.5, timeout - waited)
            self._take_control_data(poll, "while the program ran")

    def control_fileno(self):
        """The descriptor of the control line, to wait on with select()
        before calling `program_status`."""
        return self._control.fileno()

    def program_status(self, pid):
        """The exit status of the program with process id `pid` when it has
        ended, else None; never waits."""
        self._check_running("while the program ran")
        self._take_events()
        found = self._find_event(f"program ended: {pid} ")
        return None if found is None else int(found)

    def start_program(self, *args, files=None):
        """Starts the installed program on the operator console, or with
        `files` (input path, output path on the board, and optionally a
        path for its standard error) with its standard input from the one
        and its output in the other; returns its process id on the board."""
        options = ["--files", *files[:2]] if files else []
        if files and len(files) > 2:
            options += ["--errors", files[2]]
        self.check(" ".join(shlex.quote(arg) for arg in ["run-program", *options, *args]))
        return int(self._event("program started:", SHELL_SILENCE))

    def wait_program(self, pid, timeout=None):
        """Waits until the program with process id `pid` ends; returns its
        exit status (128 + the signal number when a signal ended it). Raises
        BoardError when it does not end in time."""
        return int(self._event(f"program ended: {pid} ", timeout))

    def run_program(self, stdin_bytes, *args, timeout=SHELL_SILENCE):
        """Runs the installed program to its end with standard input from a
        file holding `stdin_bytes` and standard output and error in files
        of their own; returns its exit status (128 + the signal number when
        a signal ended it), its output and its error output. BoardError
        when it does not end within `timeout` seconds (a hang guard)."""
        run = f"/tmp/run.{next(self._tokens)}"
        self.put(f"{run}.in", stdin_bytes)
        pid = self.start_program(*args, files=(f"{run}.in", f"{run}.out", f"{run}.err"))
        status = self.wait_program(pid, timeout)
        output, errors = self.fetch(f"{run}.out"), self.fetch(f"{run}.err")
        self.check(f"rm -f {run}.in {run}.out {run}.err")
        return status, output, errors

    def resident_memory_kib(self, pid):
        """The resident memory of process `pid` on the board now (KiB), as
        its page tables hold it (smaps_rollup). /proc/PID/status is no use
        here: its counters are brought up to date only every so many page
        faults, and a small program shows a few KiB. BoardError when the
        process is gone."""
        lines = self.check(f"sed -n 's/^Rss:[[:space:]]*\\([0-9]*\\) kB$/\\1/p'"
                           f" /proc/{int(pid)}/smaps_rollup")
        if not lines or not lines[0].isdigit():
            raise BoardError(f"no resident memory of process {pid} on the board")
        return int(lines[0])


# --- one board for a whole process ---------------------------------------------

_shared = {}


def shared_board(kind=None):
    """The board of kind `kind` (default: DEFAULT_KIND) shared by
    everything in this process, booted on first use and closed when the
    process ends. A boot that failed fails every later call with
    the same BoardError instead of booting again."""
    kind = kind or DEFAULT_KIND
    if kind not in _shared:
        board = Board(kind)
        atexit.register(board.close)
        try:
            board.boot()
            _shared[kind] = board
        except BoardError as error:
            board.close()
            _shared[kind] = error
    if isinstance(_shared[kind], BoardError):
        raise _shared[kind]
    return _shared[kind]
