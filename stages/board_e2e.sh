#!/usr/bin/env bash
# Runs the end-to-end tests against the Debian package on each emulated
# board (tools/board/boards.py): builds each board's image around
# build/board's package for its architecture (tools/package.sh must have
# built it), then one pytest run over tests/e2e and tests/board with every
# board as a target: each board boots once, runs every test of tests/e2e
# and the board's own checks (the UART settings as its kernel holds them,
# the program without its UART, the package's files, the program's peak
# memory), and powers off before the next boots. Tests that cannot apply
# on a board skip and say why. The tests of the boards' tools (board.sh as
# a person uses it, its stops and faults, the image's checks, the
# instruction check) run once. Prints how long each board took.
#
# Usage: bash stages/board_e2e.sh [BOARD ...]   (default: every board)
set -euo pipefail
source "$(dirname "$0")/../tools/options.sh"
help_when_asked "$@"
cd "$(dirname "$0")/.."

fail() {
  echo "board_e2e.sh: $*" >&2
  exit 1
}

boards() { PYTHONPATH=tools /usr/bin/python3 -m board "$@"; }
known=$(boards names)
boards=("$@")
# shellcheck disable=SC2206 # the names are words
[ ${#boards[@]} -gt 0 ] || boards=($known)
targets=()
for board in "${boards[@]}"; do
  [[ " $known " == *" $board "* ]] || fail "unknown board '$board' (known: $known)"
  package_arch=$(boards arch "$board")
  packages=(build/board/setpoint-link_*_"$package_arch".deb)
  package=${packages[0]}
  [ -f "$package" ] || fail "no $package_arch package in build/board (run tools/package.sh)"
  boards image --board "$board" "$package"
  targets+=(--target "board:$board")
done
echo "board_e2e.sh: the end-to-end tests and the checks on the boards: ${boards[*]}"
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -rfEs \
  tests/e2e tests/board "${targets[@]}"
