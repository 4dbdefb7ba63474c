#!/usr/bin/env bash
# Builds the program and runs the whole test suite, unit and end-to-end, on
# the host build and on the armhf build under qemu-arm.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s"
}

stage "dependencies" bash tools/deps.sh
for preset in host armhf; do
  stage "configure $preset" cmake --preset "$preset"
  stage "build $preset" cmake --build --preset "$preset"
  stage "test $preset" ctest --preset "$preset"
done
