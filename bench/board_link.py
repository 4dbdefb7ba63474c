#!/usr/bin/python3
"""The link on an emulated board: a client on this machine sends KIB KiB of
100-byte frames through a forwarded port into the installed program, and
closes; the figure is the time until the program has printed its end
lines. The board's busybox `nc -l` takes the same stream in the same run,
in alternating rounds, as the bare receiver. Then the processor time that
a connected client costs the program on the board while it sends nothing.

    /usr/bin/python3 bench/board_link.py [--board NAME] [--kib K] [--rounds N]
                                         [--silent S]

The board's image must have been built (bash stages/board_e2e.sh or
bash tools/board.sh build it). Each figure includes the round trips of the
control shell that look for the end, the same for both receivers.
"""

import argparse
import os
import socket
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import ports  # noqa: E402
from board.boards import DEFAULT, BoardError, record_of  # noqa: E402
from board.qemu_board import Board  # noqa: E402

BOARD_PORT = 10001
# How often the board is asked whether the receiver is done.
POLL_SECONDS = 0.1
# How long the board may show no progress before the round counts as hung.
STALL_SECONDS = 120


def make_stream(kib):
    frames = kib * 1024 // 100
    # 0xFD, 98 printable payload bytes, 0xFF.
    return b"".join(b"\xfd%08d" % n + b"p" * 90 + b"\xff" for n in range(frames)), frames


def wait_for(board, command, done, what):
    """Runs `command` on the board until `done(its output lines)`; returns
    the time it was seen. Raises BoardError when the output stays the same
    for STALL_SECONDS before."""
    last, changed = None, time.monotonic()
    while True:
        status, lines = board.shell(command)
        if status == 0 and done(lines):
            return time.monotonic()
        if lines != last:
            last, changed = lines, time.monotonic()
        elif time.monotonic() - changed > STALL_SECONDS:
            raise BoardError(f"{what}: no progress for {STALL_SECONDS} s ({lines})")
        time.sleep(POLL_SECONDS)


def listening(board, port):
    """Whether something listens on TCP `port` of the board."""
    status, _ = board.shell(f"netstat -ltn | grep -q ':{port} '")
    return status == 0


def connect(host_port):
    return socket.create_connection((ports.LOOPBACK, host_port))


def start_program(board, port):
    """The program started with "v" as its input and its output in a file,
    once it waits for a client; returns its process id and output path."""
    board.control.put("/tmp/bench.in", b"v")
    pid = board.programs.start(str(port), files=("/tmp/bench.in", "/tmp/bench.out"))
    wait_for(board, "grep -c 'Accepting connections' /tmp/bench.out",
             lambda lines: lines and lines[0] != "0", "waiting for the program to listen")
    return pid


def stop_program(board, pid):
    board.shell(f"kill -9 {pid}")
    board.programs.wait(pid, STALL_SECONDS)
    board.shell("rm -f /tmp/bench.in /tmp/bench.out")


def round_program(board, host_port, stream):
    pid = start_program(board, BOARD_PORT)
    try:
        client = connect(host_port)
        started = time.monotonic()
        client.sendall(stream)
        client.close()
        ended = wait_for(board, "grep -c Reseting /tmp/bench.out",
                         lambda lines: lines and lines[0] != "0",
                         "waiting for the program's end lines")
    finally:
        stop_program(board, pid)
    return ended - started


def round_nc(board, host_port, stream):
    nc = int(board.check(f"nc -l -p {BOARD_PORT} >/tmp/bench.nc </dev/null 2>&1 & echo $!")[-1])
    try:
        wait_for(board, "true", lambda _: listening(board, BOARD_PORT), "waiting for nc")
        client = connect(host_port)
        started = time.monotonic()
        client.sendall(stream)
        client.close()
        ended = wait_for(board, "wc -c </tmp/bench.nc",
                         lambda lines: lines and lines[0].strip() == str(len(stream)),
                         "waiting for nc's output")
    finally:
        board.shell(f"kill {nc} 2>/dev/null; rm -f /tmp/bench.nc")
    return ended - started


def processor_seconds(board, pid):
    """User and system time of process `pid` on the board so far."""
    stat = board.check(f"cat /proc/{int(pid)}/stat")[0]
    fields = stat.rsplit(")", 1)[1].split()
    ticks = int(board.check("getconf CLK_TCK 2>/dev/null || echo 100")[0])
    return (int(fields[11]) + int(fields[12])) / ticks


def silent_client_cost(board, host_port, seconds):
    pid = start_program(board, BOARD_PORT)
    try:
        client = connect(host_port)
        wait_for(board, "grep -c 'Connection accepted' /tmp/bench.out",
                 lambda lines: lines and lines[0] != "0", "waiting for the announcement")
        before = processor_seconds(board, pid)
        time.sleep(seconds)
        spent = processor_seconds(board, pid) - before
        client.close()
    finally:
        stop_program(board, pid)
    return spent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--board", default=DEFAULT, help="the board (default: as board.sh's)")
    parser.add_argument("--kib", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--silent", type=float, default=5,
                        help="seconds of a silent client whose processor time is measured")
    args = parser.parse_args()

    stream, frames = make_stream(args.kib)
    host_port = ports.free_port()
    times = {"program": [], "nc": []}
    with Board(record_of(args.board)) as board:
        print(f"booting the {board.record.name} board", flush=True)
        board.boot(progress=lambda seconds: print(f"  ... {seconds} s", flush=True))
        board.forward(host_port, BOARD_PORT)
        for number in range(1, args.rounds + 1):
            times["program"].append(round_program(board, host_port, stream))
            times["nc"].append(round_nc(board, host_port, stream))
            print(f"round {number}: program {times['program'][-1]:.2f} s,"
                  f" nc {times['nc'][-1]:.2f} s", flush=True)
        idle = silent_client_cost(board, host_port, args.silent)
        name = board.record.name
    median = {who: statistics.median(values) for who, values in times.items()}
    print(f"{name} board, {args.kib} KiB in {frames} frames of 100 bytes, {args.rounds} rounds,"
          " medians:")
    print(f"  program       {median['program']:.2f} s")
    print(f"  busybox nc -l {median['nc']:.2f} s")
    print(f"  program / nc  {median['program'] / median['nc']:.2f}  (target <= 2)")
    print(f"silent client: {idle:.2f} s of processor time in {args.silent:g} s"
          f" ({100 * idle / args.silent:.1f} % of a core, target < 1 %)")


if __name__ == "__main__":
    main()
