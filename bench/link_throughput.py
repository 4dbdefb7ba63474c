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
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import ports  # noqa: E402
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


# How long a started process may take to listen, and how long its output
# may stay the same while its work is not done, before it counts as hung.
LISTEN_SECONDS = 60
STALL_SECONDS = 60


def start_listening(launch):
    """The process `launch(port)` started on a free port, and a client
    connected to it. A process that ends before it listens lost its port
    to someone else between the pick and its own bind: it is launched again
    on another port."""
    def start(port):
        proc = launch(port)
        try:
            return proc, ports.connect_when_listening(port, lambda: proc.poll() is None,
                                                      LISTEN_SECONDS)
        except ConnectionRefusedError as error:
            ended = proc.poll() is not None
            if not ended:
                proc.kill()
            proc.wait()
            if ended:
                raise ports.PortTaken(f"{proc.args[0]} ended with status {proc.returncode}"
                                      f" before it listened on port {port}") from None
            raise RuntimeError(f"{proc.args[0]}: {error}") from None

    try:
        return ports.on_a_free_port(start, host="0.0.0.0")
    except ports.PortTaken as error:
        raise RuntimeError(str(error)) from None


def send(client, stream):
    started = time.monotonic()
    client.sendall(stream)
    client.close()
    return started


def wait_while_growing(path, done, what):
    """Polls until `done()`; returns the time it was seen. Raises
    RuntimeError when the file `path` stops growing for STALL_SECONDS
    before, so that any amount of work has the time it takes."""
    size, grew = -1, time.monotonic()
    while not done():
        now = os.path.getsize(path)
        if now != size:
            size, grew = now, time.monotonic()
        elif time.monotonic() - grew > STALL_SECONDS:
            raise RuntimeError(f"{what}: the output stayed at {size} bytes for {STALL_SECONDS} s")
        time.sleep(0.0005)
    return time.monotonic()


def wait_for_tail(path, tail, proc):
    """Waits until the file ends in `tail`; returns the time it was seen."""
    with open(path, "rb") as out:
        def ends_in_tail():
            if proc.poll() is not None:
                raise RuntimeError("the program ended before it printed its end lines")
            size = os.fstat(out.fileno()).st_size
            return size >= len(tail) and os.pread(out.fileno(), len(tail), size - len(tail)) == tail

        return wait_while_growing(path, ends_in_tail, "waiting for the program's end lines")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def round_program(program, stream, frames, out_path):
    def launch(port):
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([program, str(port)], stdin=subprocess.PIPE, stdout=out,
                                    stderr=subprocess.STDOUT)
        proc.stdin.write(b"v")
        proc.stdin.close()
        return proc

    proc, client = start_listening(launch)
    try:
        started = send(client, stream)
        ended = wait_for_tail(out_path, END_LINES, proc)
        rss = peak_rss_kib(proc.pid)
    finally:
        proc.kill()
        proc.wait()
    with open(out_path, "rb") as out:
        printed = out.read().count(b"\nNew Test String:")
    return ended - started, rss, frames - printed


def round_relay(argv_for, stream, out_path):
    def launch(port):
        with open(out_path, "wb") as out:
            return subprocess.Popen(argv_for(port), stdout=out)

    proc, client = start_listening(launch)
    try:
        started = send(client, stream)
        ended = wait_while_growing(out_path, lambda: proc.poll() is not None,
                                   f"waiting for {proc.args[0]} to end")
        if proc.returncode != 0:
            raise RuntimeError(f"{proc.args[0]} failed")
    finally:
        if proc.poll() is None:
            proc.kill()
    if os.path.getsize(out_path) != len(stream):
        raise RuntimeError(f"{proc.args[0]} lost bytes")
    return ended - started


def round_socat(stream, out_path):
    return round_relay(lambda port: ["socat", "-u", "-b1024", f"TCP-LISTEN:{port},reuseaddr",
                                     f"OPEN:{out_path},creat,trunc"], stream, out_path)


def round_bare(stream, out_path):
    return round_relay(lambda port: [BARE, str(port)], stream, out_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument(
        "--program", default=PROGRAM,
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
