#!/usr/bin/python3
"""Frame parser against an earlier build of itself: runs this build's
frame_parser_bench and another one (built from an earlier commit) in
alternating rounds on the same machine, and prints the median time of the
parser benchmark of each and their ratio.

    /usr/bin/python3 bench/parser_speedup.py OTHER_FRAME_PARSER_BENCH [--rounds N]

An earlier build, for example of the commit before a change, from a copy of
its tree (no second worktree of the repository needed):

    mkdir /tmp/parser-before && git archive COMMIT | tar -x -C /tmp/parser-before
    cmake -S /tmp/parser-before -B /tmp/parser-before/build -DSETPOINT_BENCHMARKS=ON \\
          -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build /tmp/parser-before/build --target frame_parser_bench
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
THIS_BUILD = os.path.join(ROOT, "build", "host", "bench", "frame_parser_bench")


def parser_times_ns(bench, scratch):
    """Times of one run of the parser benchmark (5 repetitions), in ns."""
    out = os.path.join(scratch, "run.json")
    subprocess.run([bench, "--benchmark_filter=^frame_parser$", "--benchmark_repetitions=5",
                    f"--benchmark_out={out}", "--benchmark_out_format=json"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as report:
        runs = json.load(report)["benchmarks"]
    return [run["real_time"] for run in runs
            if run.get("run_type") == "iteration" and run["time_unit"] == "ns"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("other", help="frame_parser_bench of the earlier build")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    for bench in (THIS_BUILD, args.other):
        if not os.access(bench, os.X_OK):
            sys.exit(f"parser_speedup: no benchmark program at {bench}")

    times = {"this": [], "other": []}
    with tempfile.TemporaryDirectory() as scratch:
        for number in range(1, args.rounds + 1):
            other = parser_times_ns(args.other, scratch)
            this = parser_times_ns(THIS_BUILD, scratch)
            times["other"] += other
            times["this"] += this
            print(f"round {number}: other {statistics.median(other):.0f} ns, "
                  f"this {statistics.median(this):.0f} ns")
    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"parser, 1 MiB stream, medians of {len(times['this'])} runs each:")
    print(f"  other build {median['other']:.0f} ns")
    print(f"  this build  {median['this']:.0f} ns")
    print(f"  speed-up    {median['other'] / median['this']:.2f}")


if __name__ == "__main__":
    main()
