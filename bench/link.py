#!/usr/bin/python3
"""The link benchmark, on any target of the tests: a client sends KIB KiB
of 100-byte frames into the program (its output to a file) and closes; the
figure is the time from the connection until the program has printed its
end lines. Reference receivers take the same stream in the same run, in
alternating rounds: on this machine socat relaying it to a file with the
same 1 KiB read size and a bare loop that only reads 1 KiB pieces and
writes them out in large batches; on a board its busybox `nc -l`. Then the
processor time that a connected client costs the program while it sends
nothing.

    PYTHONPATH=tools:tests/pylib /usr/bin/python3 bench/link.py
        [--target host|board:NAME] [--build DIR] [--kib K] [--rounds N] [--silent S]

The host target measures the build in DIR (default build/host: cmake
--preset host && cmake --build --preset host); a board target the package
on that board, whose image must have been built (bash stages/board_e2e.sh
or bash tools/board.sh build it). On a board each figure includes the round
trips of the control shell that look for the end, the same for every
receiver.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

try:
    import ports
    import targets
    from toolkit import proc
except ImportError:
    sys.exit("link.py: run it with PYTHONPATH=tools:tests/pylib (see its docstring)")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The end lines, and the pause line the main flow prints right after them;
# nothing follows for two seconds.
END_LINES = ("numrecChars = 0\n\nReseting\n"
             "Waiting 2 Seconds to make sure socket data is cleaned from the network.\n")
# How long a receiver's output may stay the same while its work is not done
# before it counts as hung.
STALL_SECONDS = 120
# The port the program listens on inside a board; on this machine the
# benchmark's network is its own, where every port is free.
BOARD_PORT = 10001


def make_stream(kib):
    frames = kib * 1024 // 100
    # 0xFD, 98 printable payload bytes, 0xFF.
    return b"".join(b"\xfd%08d" % n + b"p" * 90 + b"\xff" for n in range(frames)), frames


def wait_for(look, poll, what, alive=lambda: True):
    """The time `look()` said done. RuntimeError when what it sees stays the
    same for STALL_SECONDS, or the receiver ended: any amount of work has
    the time it takes. One look a poll: on a board each is a round trip."""
    last, changed = None, time.monotonic()
    while True:
        done, seen = look()
        if done:
            return time.monotonic()
        if seen != last:
            last, changed = seen, time.monotonic()
        elif not alive():
            raise RuntimeError(f"{what}: the receiver ended first")
        elif time.monotonic() - changed > STALL_SECONDS:
            raise RuntimeError(f"{what}: no progress for {STALL_SECONDS} s")
        time.sleep(poll)


def send(client, stream):
    started = time.monotonic()
    client.send(stream)
    client.close()
    return started


def shell_value(target, command):
    status, lines = target.shell(command)
    if status != 0 or not lines:
        raise RuntimeError(f"{command!r} gave status {status}: {' '.join(lines)}")
    return lines[-1].strip()


def processor_seconds(target, pid):
    fields = proc.fields_of(shell_value(target, f"cat /proc/{int(pid)}/stat"))
    ticks = int(shell_value(target, "getconf CLK_TCK 2>/dev/null || echo 100"))
    return (int(fields[proc.USER_TICKS]) + int(fields[proc.SYSTEM_TICKS])) / ticks


class Bench:
    """The program's rounds on `target`, the same on every target."""

    def __init__(self, target, port, poll):
        self.target = target
        self.port = port
        self.poll = poll

    def start_program(self):
        port = self.port()
        run = self.target.start_to_file([str(port)], b"v")
        try:
            return run, self.target.connect_when_listening(port, run)
        except BaseException:
            self.stop(run)
            raise

    def stop(self, run):
        run.kill()
        run.wait(STALL_SECONDS)
        run.remove()

    def alive(self, run):
        return lambda: run.poll() is None

    def peak_memory(self, run):
        return int(shell_value(self.target, f"sed -n 's/^VmHWM:[[:space:]]*\\([0-9]*\\) kB$/\\1/p'"
                                            f" /proc/{run.pid}/status"))

    def round_program(self, stream, frames):
        """Seconds until the end lines, the frames not printed."""
        run, client = self.start_program()
        try:
            started = send(client, stream)

            def ended():
                tail = run.output(tail=len(END_LINES))
                return tail == END_LINES, tail

            done = wait_for(ended, self.poll, "waiting for the program's end lines",
                            self.alive(run))
            memory = self.peak_memory(run)
            printed = run.output().count("\nNew Test String:")
        finally:
            self.stop(run)
        return done - started, frames - printed, memory

    def silent_client_cost(self, seconds):
        run, client = self.start_program()
        try:
            wait_for(lambda: ("Connection accepted from" in run.output(), None), self.poll,
                     "waiting for the announcement", self.alive(run))
            before = processor_seconds(self.target, run.pid)
            time.sleep(seconds)
            return processor_seconds(self.target, run.pid) - before
        finally:
            client.close()
            self.stop(run)


class HostReferences:
    """socat and the bare loop of the build, on this machine's network of
    the target."""

    names = ("socat", "bare loop")
    digits = 3
    memory = rate = True
    ratios = (("program", "socat", "<= 0.4"), ("program", "bare loop", "<= 1.15"),
              ("bare loop", "socat", None))

    def __init__(self, build, scratch):
        self.bare = os.path.join(build, "bench", "bare_relay")
        self.out = os.path.join(scratch, "reference.out")

    def argv(self, name, port):
        if name == "socat":
            return ["socat", "-u", "-b1024", f"TCP-LISTEN:{port},reuseaddr",
                    f"OPEN:{self.out},creat,trunc"]
        return [self.bare, str(port)]

    def round(self, name, stream):
        def launch(port):
            with open(self.out, "wb") as out:
                process = subprocess.Popen(self.argv(name, port), stdout=out)
            try:
                return process, ports.connect_when_listening(
                    port, lambda: process.poll() is None, STALL_SECONDS)
            except ConnectionRefusedError as error:
                process.kill()
                process.wait()
                raise ports.PortTaken(str(error)) from None

        process, client = ports.on_a_free_port(launch)
        try:
            started = send(targets.Client(client), stream)
            ended = wait_for(lambda: (process.poll() is not None, os.path.getsize(self.out)),
                             0.0005, f"waiting for {name} to end")
            if process.returncode != 0:
                raise RuntimeError(f"{name} failed")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        if os.path.getsize(self.out) != len(stream):
            raise RuntimeError(f"{name} lost bytes")
        return ended - started


class BoardReferences:

    names = ("nc",)
    digits = 2
    rate = False
    # Its /proc/PID/status is brought up to date only every so many page
    # faults: the board's checks measure the program's memory instead.
    memory = False
    ratios = (("program", "nc", "<= 2"),)

    def __init__(self, target):
        self.target = target

    def round(self, name, stream):
        target = self.target
        nc = int(target.check(f"nc -l -p {BOARD_PORT} >/tmp/bench.nc </dev/null 2>&1"
                              " & echo $!")[-1])
        try:
            wait_for(lambda: (target.listens(BOARD_PORT), None), 0.1, "waiting for nc")
            started = send(target.connect(BOARD_PORT), stream)

            def received():
                size = target.size_of("/tmp/bench.nc")
                return size == len(stream), size

            ended = wait_for(received, 0.1, "waiting for nc's output")
        finally:
            target.shell(f"kill {nc} 2>/dev/null; rm -f /tmp/bench.nc")
        return ended - started


def report(title, kib, times, references, lost, memory, idle, silent):
    digits = references.digits
    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"{title}, medians:")
    width = max(map(len, median)) + 2
    for name, value in median.items():
        shows_rate = name == "program" and references.rate
        rate = f"  ({kib / 1024 / value:.0f} MiB/s)" if shows_rate else ""
        print(f"  {name:<{width}}{value:.{digits}f} s{rate}")
    for upper, lower, goal in references.ratios:
        shown = f"{upper} / {lower}"
        print(f"  {shown:<{width + 10}}{median[upper] / median[lower]:.{digits}f}"
              + (f"  (target {goal})" if goal else ""))
    if references.memory:
        print(f"  peak resident memory of the program: {memory} KiB (target <= 2048)")
    print(f"  frames lost: {lost}")
    print(f"silent client: {idle:.2f} s of processor time in {silent:g} s"
          f" ({100 * idle / silent:.1f} % of a core, target < 1 %)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target", default="host", help="host or board:NAME (default: host)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "host"),
                        help="the host target's build folder (default: build/host)")
    parser.add_argument("--kib", type=int, help="the stream (default: 64 MiB, on a board 100 KiB)")
    parser.add_argument("--rounds", type=int, help="default: 5, on a board 3")
    parser.add_argument("--silent", type=float, default=5,
                        help="seconds of a silent client whose processor time is measured")
    args = parser.parse_args()
    on_board = args.target.startswith("board:")
    kib = args.kib or (100 if on_board else 64 * 1024)
    rounds = args.rounds or (3 if on_board else 5)

    if on_board:
        print(f"booting the {args.target[len('board:'):]} board", flush=True)
    target = targets.make_target(args.target, args.build)
    try:
        if on_board:
            bench = Bench(target, lambda: BOARD_PORT, 0.1)
            references = BoardReferences(target)
        else:
            # The target's network is its own: every port is free.
            bench = Bench(target, ports.free_port, 0.0005)
            references = HostReferences(args.build, target.scratch)
        stream, frames = make_stream(kib)
        times = {"program": [], **{name: [] for name in references.names}}
        lost, memory = 0, 0
        # The program opens its serial line at the start.
        with target.serial_line():
            for number in range(1, rounds + 1):
                seconds, missing, peak = bench.round_program(stream, frames)
                times["program"].append(seconds)
                lost, memory = lost + missing, max(memory, peak)
                for name in references.names:
                    times[name].append(references.round(name, stream))
                print(f"round {number}: " + ", ".join(
                    f"{name} {values[-1]:.{references.digits}f} s"
                    for name, values in times.items()), flush=True)
            idle = bench.silent_client_cost(args.silent)
    finally:
        target.close()
    report(f"{args.target}, {kib} KiB in {frames} frames of 100 bytes, {rounds} rounds", kib,
           times, references, lost, memory, idle, args.silent)


if __name__ == "__main__":
    main()
