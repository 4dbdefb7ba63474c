"""The qemu process of an emulated board: run directory, command line,
QMP monitor and logs. A run directory whose owner mark (toolkit.owner) is
gone is cleared by the next board.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from toolkit import owner

from .boards import BoardError

# How long qemu's monitor may take over one reply.
QMP_REPLY_SECONDS = 120
NETDEV = "net0"
RUN_DIR_PREFIX = "setpoint-board-"
BOOT_FILES = ("vmlinuz", "board.dtb", "initramfs.cpio.gz")


def boot_files(record):
    """The device tree only where the machine does not make its own."""
    return [name for name in BOOT_FILES if name != "board.dtb" or record.dtb]


def _die_with_parent():
    # No board is left running behind a killed driver.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def make_run_dir():
    return owner.make_marked_dir(tempfile.gettempdir(), RUN_DIR_PREFIX)


class QemuMachine:
    """qemu booting `record` from the boot files in `image`, with host
    ports `forwards` forwarded to the same port on the board. Its lines are
    files and sockets in `dir`."""

    def __init__(self, record, image, forwards=()):
        self.record = record
        self.image = image
        self.forwards = list(forwards)
        self.dir = make_run_dir()
        self.process = None
        self._qmp = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def argv(self):
        files = {name: os.path.join(self.image, name) for name in boot_files(self.record)}
        for path in files.values():
            if not os.path.isfile(path):
                raise BoardError(f"no board image at {path} (build it: bash tools/board/image.sh"
                                 f" --board {self.record.name})")
        forwards = "".join(f",hostfwd=tcp:127.0.0.1:{port}-:{port}" for port in self.forwards)
        return [
            self.record.qemu, "-nodefaults", "-display", "none",
            # A kernel that panics restarts, which ends qemu: a board that
            # cannot come up says so at once.
            "-no-reboot",
            "-qmp", f"unix:{self.path('qmp')},server=on,wait=on",
            "-kernel", files["vmlinuz"], *(["-dtb", files["board.dtb"]] if self.record.dtb else []),
            "-initrd", files["initramfs.cpio.gz"], "-append", self.record.command_line,
            "-chardev", f"file,id=line,path={self.path('line')}",
            "-chardev", f"socket,id=console,path={self.path('console')},server=on,wait=on",
            "-chardev", f"socket,id=control,path={self.path('control')},server=on,wait=on",
            "-chardev", f"file,id=kernel,path={self.path('kernel.log')}",
            "-netdev", f"user,id={NETDEV},restrict=on{forwards}",
            *self.record.qemu_args,
        ]

    def start(self, deadline, timeout):
        """The sockets of the console and the control line. BoardError
        when qemu ends or does not open them before `deadline`."""
        argv = self.argv()
        with open(self.path("qemu.log"), "wb") as log:
            # A session of its own: a Ctrl-C on the caller's terminal is the
            # caller's to handle, and qemu ends when the caller ends it.
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=log,
                                            start_new_session=True,
                                            preexec_fn=_die_with_parent)
        sockets = self._connect_all(["control", "qmp", "console"], deadline, timeout)
        # A monitor that stops answering must not hang the caller.
        sockets["qmp"].settimeout(QMP_REPLY_SECONDS)
        self._qmp = sockets["qmp"].makefile("rwb")
        self._qmp_line("its greeting")
        self.qmp("qmp_capabilities")
        return sockets["console"], sockets["control"]

    def _connect_all(self, names, deadline, timeout):
        # qemu makes its listening sockets one after the other and waits on
        # each for a client; connecting to each as it appears lets it go on.
        sockets = {}
        while len(sockets) < len(names):
            self.check_running("while starting")
            for name in names:
                if name in sockets or not os.path.exists(self.path(name)):
                    continue
                sock = socket.socket(socket.AF_UNIX)
                try:
                    sock.connect(self.path(name))
                except OSError:
                    sock.close()
                    continue
                sockets[name] = sock
            if time.monotonic() > deadline:
                raise BoardError(f"qemu did not open its character devices within {timeout:.0f} s"
                                 + self.qemu_log())
            time.sleep(0.02)
        return sockets

    def _qmp_line(self, awaited):
        try:
            return self._qmp.readline()
        except TimeoutError:
            raise BoardError(f"qemu's monitor did not answer within {QMP_REPLY_SECONDS} s "
                             f"awaiting {awaited}") from None

    def qmp(self, command, **arguments):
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

    def forward(self, host_port, board_port):
        rule = f"tcp:127.0.0.1:{host_port}-:{board_port}"
        reply = self.qmp("human-monitor-command",
                         **{"command-line": f"hostfwd_add {NETDEV} {rule}"})
        if reply.strip():
            raise BoardError(f"forwarding {rule}: {reply.strip()}")

    def quit(self):
        self._qmp.write(json.dumps({"execute": "quit"}).encode() + b"\n")
        self._qmp.flush()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def check_running(self, doing, booted=True):
        """BoardError, with qemu's last words (and the kernel's, while it
        boots), when qemu has ended."""
        if self.process.poll() is None:
            return
        tail = "" if booted else self.kernel_log_tail()
        shown = f"; its console ends:\n{tail}" if tail else ""
        raise BoardError(f"qemu ended (status {self.process.returncode}) {doing}{shown}"
                         + self.qemu_log())

    def wait(self, timeout):
        return self.process.wait(timeout)

    def end(self):
        if not self.running():
            return
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def close(self):
        self.end()
        if self._qmp is not None:
            try:
                self._qmp.close()
            except OSError:
                pass  # its buffer could not be flushed to a qemu that is gone
        shutil.rmtree(self.dir, ignore_errors=True)

    def tail(self, name, lines=15):
        """The last `lines` lines of the run file `name`; "" when none."""
        try:
            with open(self.path(name), "rb") as log:
                text = log.read().decode(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.replace("\r", "").splitlines()[-lines:])

    def halted(self):
        """Whether the board's kernel has halted its processors for good:
        it ended in a restart or a power-off that it could not do."""
        return "System halted" in self.tail("kernel.log", 3)

    def qemu_log(self):
        tail = self.tail("qemu.log", 5)
        return f"\n--- qemu ---\n{tail}" if tail else ""

    def kernel_log_tail(self, lines=15):
        """The last lines the board's kernel log showed, after the
        line of its panic when it panicked earlier (a 64-bit kernel's call
        trace is longer than the tail)."""
        tail = self.tail("kernel.log", lines)
        if "Kernel panic" in tail:
            return tail
        panics = [line for line in self.tail("kernel.log", 200).splitlines()
                  if "Kernel panic" in line]
        return "\n".join([panics[-1], "...", tail]) if panics else tail
