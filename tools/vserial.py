#!/usr/bin/python3
"""usage: vserial.py [--help] [--] DEVICE-PATH [COMMAND [ARG ...]]

A virtual serial line for machines without the board's UART: a
pseudo-terminal whose slave side is linked at DEVICE-PATH, the path the
program was built to open, and whose far end shows each line that reaches
it as "[serial] LINE" on standard error.

With a COMMAND it runs the command while the line is up and ends with the
command's status (128 + N when signal N ended it); without one it runs
until Ctrl-C or SIGTERM. SIGTERM and SIGHUP are passed on to the command.
The terminal's settings are put back as they were when the command has
ended, however it ended. The link is removed at the end.

DEVICE-PATH is linked only where nothing stands or where an earlier run of
this tool left its link. Beside the link, DEVICE-PATH.owner names the
process that holds the line, so that a line left by a killed run is known
as such. Anything else at the path is left as it is, and the tool stops.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

from toolkit.far_end import LineShow
from toolkit.terminal import SavedTerminal
from toolkit.virtual_serial import NAME, LinkError, VirtualSerial

# How long a command may take to end after a passed-on SIGTERM or SIGHUP
# before it is killed; only a command that ignores the signal waits so long.
STOP_GRACE_SECONDS = 10
PR_SET_PDEATHSIG = 1


class Stopped(Exception):
    """SIGTERM or SIGHUP came while no command ran to take it."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def show_until_stopped(line):
    show = LineShow()
    try:
        while True:
            show.feed(line.pump(None))
            show.show()
    except KeyboardInterrupt:
        pass


STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def end_with(parent):
    """In the command's process: SIGHUP should `parent` die without ending
    it, as a terminal's hang-up would."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGHUP)
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGHUP)  # it died before the request


class Command:
    """The command, started with SIGTERM and SIGHUP passed on to it."""

    def __init__(self, argv):
        self.stop_signal = None
        parent = os.getpid()
        # Held while starting, so that a stop signal finds the command
        # either not started (Stopped) or started and known.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            try:
                self.child = subprocess.Popen(argv, preexec_fn=lambda: end_with(parent))
            except OSError as error:
                raise LinkError(f"cannot run {argv[0]}: {error.strerror}") from None
            for signum in STOP_SIGNALS:
                signal.signal(signum, self._pass_on)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

    def _pass_on(self, signum, frame):
        self.stop_signal = time.monotonic(), signum
        self.child.send_signal(signum)

    def running(self):
        """Kills a command that outlived a passed-on stop signal by the
        grace time."""
        if self.child.poll() is not None:
            return False
        if self.stop_signal is not None and \
                time.monotonic() - self.stop_signal[0] > STOP_GRACE_SECONDS:
            self.child.kill()
        return True

    def end(self):
        if self.child.poll() is None:
            self.child.terminate()
            self.child.wait()

    def status(self):
        """The exit status in the shell's form (128 + N for signal N)."""
        code = self.child.returncode
        return code if code >= 0 else 128 - code


def run_command(line, argv):
    """The command's exit status in the shell's form."""
    # The terminal's Ctrl-C is meant for the command; a Python handler
    # (unlike an ignored signal) is not passed on to it through exec.
    signal.signal(signal.SIGINT, lambda number, frame: None)
    terminal = SavedTerminal()
    show = LineShow()
    command = Command(argv)
    try:
        while command.running():
            show.feed(line.pump(0.1))
            show.show()
    finally:
        command.end()
        terminal.restore()
    while True:
        data = line.pump(0)
        if not data:
            break
        show.feed(data)
    show.show()
    return command.status()


def raise_stopped(signum, frame):
    raise Stopped(signum)


def parse(argv):
    """(device path, command); None after --help; ValueError in one line."""
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return None
    if argv[:1] == ["--"]:
        argv = argv[1:]
    elif argv and argv[0].startswith("-"):
        raise ValueError(f"unknown option {argv[0]!r} (see --help)")
    if not argv:
        raise ValueError("no DEVICE-PATH given (see --help)")
    return argv[0], argv[1:]


def main():
    try:
        parsed = parse(sys.argv[1:])
    except ValueError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 2
    if parsed is None:
        return 0
    device, command = parsed
    for signum in STOP_SIGNALS:
        signal.signal(signum, raise_stopped)
    try:
        line = VirtualSerial(device)
    except LinkError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 1
    except Stopped as stop:
        return 128 + stop.signum
    try:
        print(f"virtual serial line: {line.link_path} -> {line.target}", file=sys.stderr,
              flush=True)
        if not command:
            show_until_stopped(line)
            return 0
        return run_command(line, command)
    except LinkError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 1
    except Stopped as stop:
        return 128 + stop.signum
    except KeyboardInterrupt:
        return 130
    finally:
        line.close()


if __name__ == "__main__":
    sys.exit(main())
