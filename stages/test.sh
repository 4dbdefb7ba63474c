#!/usr/bin/env bash
# Builds the program and runs the whole test suite: unit and end-to-end
# tests on the host build, on the board's build (ARMv5TE, static) under
# qemu-arm emulating an ARMv5TE core, on the 64-bit board's build (ARMv8-A,
# static) under qemu-aarch64 emulating a Cortex-A53, and on a sanitizer
# build; the end-to-end tests under valgrind; a minute of fuzzing; static
# analysis and formatting; the packages for the board, and the end-to-end
# tests against them on each emulated board. Prints how long each stage
# takes.
#
# Usage: bash stages/test.sh (no arguments)
set -euo pipefail
source "$(dirname "$0")/../tools/options.sh"
takes_no_arguments "$@"
cd "$(dirname "$0")/.."

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s"
}

total=$SECONDS
stage "dependencies" bash tools/deps.sh
# Each build's workflow preset: configure, build, test.
stage "host" cmake --workflow --preset host
stage "arm (ARMv5TE) under qemu-arm" cmake --workflow --preset arm
stage "aarch64 (ARMv8-A) under qemu-aarch64" cmake --workflow --preset aarch64
stage "sanitizers" cmake --workflow --preset asan
stage "valgrind end-to-end" bash stages/valgrind_e2e.sh
stage "fuzzing" bash stages/fuzz.sh 60
stage "static analysis and format" bash stages/lint.sh
stage "packages for the board" bash tools/package.sh
stage "package on the emulated board" bash stages/board_e2e.sh
echo "=== all stages passed in $((SECONDS - total)) s"
