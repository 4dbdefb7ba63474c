#!/usr/bin/python3
"""Link throughput: a client sends 64 MiB of 100-byte frames over loopback
into the running program (standard output to a file) and closes. The figure
is the time from the connection until the end lines are printed. Two
references take the same stream in the same run, in alternating rounds:
socat relaying it to a file with the same 1 KiB read size, and a bare loop
that only reads 1 KiB pieces and writes them out in large batches.

    /usr/bin/python3 bench/link_throughput.py [--rounds N] [--mib M] [--program PATH]

Run it on the host build (cmake --preset host && cmake --build --preset host).
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from vserial import VirtualSerial  # noqa: E402

BUILD = os.path.join(ROOT, "build", "host")
PROGRAM = os.path.join(BUILD, "app", "setpoint_link")
BARE = os.path.join(BUILD, "bench", "bare_relay")
# The end lines, and the pause line the main flow prints right after them;
# nothing follows for two seconds.
END_LINES = (b"numrecChars = 0\n\nReseting\n"
             b"Waiting 2 Seconds to make sure socket data is cleaned from the network.\n")


def make_stream(mib):
    frames = mib * 2**20 // 100
    # 0xFD, 98 printable payload bytes, 0xFF.
    stream = b"".join(b"\xfd%08d" % n + b"p" * 90 + b"\xff" for n in range(frames))
    return stream, frames


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect_when_listening(port, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{proc.args[0]} never listened on {port}")
            time.sleep(0.002)


def send(client, stream):
    started = time.monotonic()
    client.sendall(stream)
    client.close()
    return started


def wait_for_tail(path, tail, proc, timeout=300):
    """Polls the end of the file until it reads `tail`."""
    deadline = time.monotonic() + timeout
    with open(path, "rb") as out:
        while True:
            size = os.fstat(out.fileno()).st_size
            if size >= len(tail) and os.pread(out.fileno(), len(tail), size - len(tail)) == tail:
                return time.monotonic()
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the program never printed its end lines")
            time.sleep(0.0005)


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def round_program(program, stream, frames, out_path):
    port = free_port()
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([program, str(port)], stdin=subprocess.PIPE, stdout=out,
                                stderr=subprocess.STDOUT)
    try:
        proc.stdin.write(b"v")
        proc.stdin.close()
        started = send(connect_when_listening(port, proc), stream)
        ended = wait_for_tail(out_path, END_LINES, proc)
        rss = peak_rss_kib(proc.pid)
    finally:
        proc.kill()
        proc.wait()
    with open(out_path, "rb") as out:
        printed = out.read().count(b"\nNew Test String:")
    return ended - started, rss, frames - printed


def round_relay(argv, port, stream, out_path):
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(argv, stdout=out)
    try:
        started = send(connect_when_listening(port, proc), stream)
        if proc.wait(timeout=300) != 0:
            raise RuntimeError(f"{argv[0]} failed")
        ended = time.monotonic()
    finally:
        if proc.poll() is None:
            proc.kill()
    if os.path.getsize(out_path) != len(stream):
        raise RuntimeError(f"{argv[0]} lost bytes")
    return ended - started


def round_socat(stream, out_path):
    port = free_port()
    return round_relay(["socat", "-u", "-b1024", f"TCP-LISTEN:{port},reuseaddr",
                        f"OPEN:{out_path},creat,trunc"], port, stream, out_path)


def round_bare(stream, out_path):
    port = free_port()
    return round_relay([BARE, str(port)], port, stream, out_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--program", default=PROGRAM,
                        help="the program to measure, e.g. an earlier build (default: this build's)")
    args = parser.parse_args()

    device = None
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("SERIAL_DEVICE:"):
                device = line.split("=", 1)[1].strip()
    serial = VirtualSerial(device)
    stream, frames = make_stream(args.mib)
    times = {"program": [], "socat": [], "bare": []}
    worst_rss, lost = 0, 0
    try:
        with tempfile.TemporaryDirectory() as scratch:
            out_path = os.path.join(scratch, "out")
            for number in range(1, args.rounds + 1):
                seconds, rss, missing = round_program(args.program, stream, frames, out_path)
                times["program"].append(seconds)
                worst_rss, lost = max(worst_rss, rss), lost + missing
                times["socat"].append(round_socat(stream, out_path))
                times["bare"].append(round_bare(stream, out_path))
                print(f"round {number}: program {times['program'][-1]:.3f} s, "
                      f"socat {times['socat'][-1]:.3f} s, bare loop {times['bare'][-1]:.3f} s")
    finally:
        serial.close()

    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"{args.mib} MiB in {frames} frames of 100 bytes, {args.rounds} rounds, medians:")
    print(f"  program   {median['program']:.3f} s  ({args.mib / median['program']:.0f} MiB/s)")
    print(f"  socat     {median['socat']:.3f} s")
    print(f"  bare loop {median['bare']:.3f} s")
    print(f"  program / socat     {median['program'] / median['socat']:.3f}  (target <= 0.4)")
    print(f"  program / bare loop {median['program'] / median['bare']:.3f}  (target <= 1.15)")
    print(f"  bare loop / socat   {median['bare'] / median['socat']:.3f}")
    print(f"  peak resident memory of the program: {worst_rss} KiB (target <= 2048)")
    print(f"  frames lost: {lost}")


if __name__ == "__main__":
    main()
