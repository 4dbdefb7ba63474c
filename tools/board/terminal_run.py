"""The run of the installed program on this terminal, as on the board's
own console.

Lines that reach the far end of the board's serial line are shown as
"[serial] ..." on standard error, each where a console line ends. While
the board boots this terminal is as it was, so Ctrl-C ends the board; once
the program runs the terminal is raw and every key goes to the board,
Ctrl-C too. When standard input ends, the keys sent are given a second to
act; a program still running then is hung up, as by a closed terminal.
When the program ends the board powers off and the run ends with the
program's exit status; 1 when the board fails, 130 after Ctrl-C before the
program ran.
"""

import os
import select
import signal
import sys
import termios
import time

from toolkit.far_end import LineShow
from toolkit.terminal import SavedTerminal

from . import qemu_board

CONSOLE_QUIET = 0.3
# How long the console must stay quiet after standard input has ended
# before the program is hung up: the keys sent last get their answers.
INPUT_END_QUIET = 1.0
PAUSE_WARNING = ("on the board a client that connects before v or during the program's"
                 " two-second pause is accepted by qemu and its frames are lost"
                 " (a real board refuses it)")
# The signals that end this driver; the first one ends it, the others
# (a closed terminal sends more than one) must not cut its tidying short.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def say(text, end="\n", on_new_line=False):
    """`on_new_line`: the console stopped inside a line, ended first."""
    try:
        sys.stderr.write(("\n" if on_new_line else "") + f"board: {text}{end}")
        sys.stderr.flush()
    except OSError:
        pass  # the terminal is gone (a hang-up): the tidying goes on


def write_out(data):
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]


def run_on_terminal(board, pid, terminal):
    """The exit status of `pid` and whether the console's output ended at
    the start of a line."""
    # A raw terminal does not turn a line feed into a new line by itself,
    # also when these lines reach it through a pipe (board.sh | tee).
    serial = LineShow(end=lambda: "\r\n" if terminal.is_raw else "\n")
    console = board.console
    reading_keys = True
    hung_up = False
    at_line_start = True
    last_output = time.monotonic()
    status = None
    while status is None:
        readers = [console, board.control.fileno()] + ([0] if reading_keys else [])
        ready, _, _ = select.select(readers, [], [], qemu_board.FileFarEnd.POLL * 2)
        if console in ready:
            data = console.recv(65536)
            if not data:
                raise qemu_board.BoardError("the board's console closed")
            write_out(data)
            at_line_start = data.endswith(b"\n")
            last_output = time.monotonic()
        if 0 in ready:
            keys = os.read(0, 1024)
            if keys:
                console.sendall(keys)
            else:
                reading_keys = False  # standard input ended: nothing more to type
                last_output = time.monotonic()
        serial.feed(board.serial.pump(0))
        if at_line_start:
            serial.show()
        status = board.programs.status(pid)
        if (status is None and not reading_keys and not hung_up
                and time.monotonic() - last_output >= INPUT_END_QUIET):
            hang_up(board, pid, terminal, at_line_start)
            hung_up = at_line_start = True
    # The console's last bytes may still be on their way.
    while select.select([console], [], [], CONSOLE_QUIET)[0]:
        data = console.recv(65536)
        if not data:
            break
        write_out(data)
        at_line_start = data.endswith(b"\n")
    serial.feed(board.serial.pump(0))
    serial.show()
    return status, at_line_start


def hang_up(board, pid, terminal, at_line_start):
    """Ends `pid` with SIGHUP, as a closed terminal would."""
    # A raw terminal does not turn a line feed into a new line by itself.
    end = "\r\n" if terminal.is_raw else "\n"
    say("standard input ended; the program is hung up, as by a closed terminal",
        end=end, on_new_line=not at_line_start)
    board.check(f"kill -HUP {pid}")


def stop_on(signum, _frame):
    ignore_stops()
    raise SystemExit(128 + signum)


def ignore_stops():
    for signum in STOP_SIGNALS + (signal.SIGINT,):
        signal.signal(signum, signal.SIG_IGN)


def run(record, port, program_args):
    """The program's exit status."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, stop_on)
    terminal = SavedTerminal()
    # The board's run files are made here: a signal that comes before the
    # "try" whose "finally" removes them waits until then.
    watched = set(STOP_SIGNALS) | {signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, watched)
    board = qemu_board.Board(record, forwards=[port])
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, watched)
        say(f"booting ({board.record.title}; its kernel's console is kept in a log;"
            " Ctrl-C ends it) ...")
        board.boot(progress=lambda seconds: say(f"still booting ({seconds} s)"))
        say(f"up in {board.boot_seconds:.1f} s; the link port is 127.0.0.1:{port};"
            f" {board.program} runs on this terminal (the board's {board.console_device})")
        say(PAUSE_WARNING)
        pid = board.programs.start(*program_args)
        try:
            terminal.raw()
            status, at_line_start = run_on_terminal(board, pid, terminal)
        finally:
            terminal.restore(termios.TCSADRAIN)
        say(f"the program ended with status {status}; powering off",
            on_new_line=not at_line_start)
        board.power_off()
        return status
    except qemu_board.BoardError as error:
        say(str(error))
        return 1
    except KeyboardInterrupt:
        say("interrupted; the board is stopped")
        return 130
    except SystemExit:
        say("stopped by a signal; the board is stopped")
        raise
    finally:
        ignore_stops()
        board.close()
