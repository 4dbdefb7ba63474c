#!/usr/bin/env bash
# Builds the frame parser fuzz target with clang (preset fuzz, build/fuzz)
# and runs it for SECONDS (default 60) from the seed corpus in fuzz/corpus.
# The inputs that libFuzzer finds go into a working copy of the corpus,
# build/fuzz/corpus, made fresh on every run; the committed seeds stay as
# they are. Exits non-zero when the fuzzer found a failing input (kept in
# build/fuzz/crashes).
#
#   bash stages/fuzz.sh [SECONDS]
set -euo pipefail
source "$(dirname "$0")/../tools/options.sh"
help_when_asked "$@"
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: SECONDS must be a whole number, at least 1; got '$seconds' (see --help)" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: install the Debian packages clang and libclang-rt-14-dev" >&2
  exit 1
fi

build=build/fuzz
mkdir -p "$build"
cmake --preset fuzz >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 1
}
cmake --build --preset fuzz -j"$(nproc)"

corpus=$build/corpus
crashes=$build/crashes
log=$build/fuzz.log
rm -rf "$corpus"
mkdir -p "$corpus" "$crashes"
cp fuzz/corpus/* "$corpus/"

echo "fuzzing the frame parser for $seconds s (log: $log)"
status=0
# A hang in the parser counts as a failure too (-timeout, seconds per input).
"$build/frame_parser_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" </dev/null >"$log" 2>&1 ||
  status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
[ -n "$runs" ] || runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
inputs=$(find "$corpus" -type f | wc -l)
if [ "$status" -ne 0 ]; then
  # From the first report of the failure to the line naming the kept input.
  report=$(sed -n '/differs from the model\|ERROR: \|runtime error:/,/Test unit written to/p' "$log")
  if [ -n "$report" ]; then echo "$report" >&2; else tail -n 40 "$log" >&2; fi
  kept=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
  echo "frame parser fuzzing FAILED (status $status) after ${runs:-?} runs" >&2
  [ -z "$kept" ] || echo "reproduce: $build/frame_parser_fuzz $kept" >&2
  exit 1
fi
echo "frame parser fuzzing: ${runs:-?} runs in $seconds s, no failure; working corpus $inputs inputs"
