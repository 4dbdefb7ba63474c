#!/usr/bin/env bash
# Runs the end-to-end tests against the Debian package on each emulated
# board: builds the board's image around build/board's package for its
# architecture (tools/package.sh must have built it), boots the board once
# and runs every test of tests/e2e in it, with the board's own checks
# (tests/board/test_board_checks.py: the UART settings as its kernel holds
# them, the program without its UART, the package's files, the program's
# peak memory). Tests that cannot apply on a board skip and say why. Then
# the tests of the boards' tools (tests/board): board.sh as a person uses
# it, its stops and faults, and the image's checks.
#
# Usage: bash stages/board_e2e.sh [vexpress|pi0 ...]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "board_e2e.sh: $*" >&2
  exit 1
}

boards=("$@")
[ ${#boards[@]} -gt 0 ] || boards=(vexpress pi0)
pytest=(/usr/bin/python3 -m pytest -p no:cacheprovider -q -rfEs)
export PYTHONDONTWRITEBYTECODE=1
for board in "${boards[@]}"; do
  case $board in
    vexpress) arch=armhf ;;
    pi0) arch=armel ;;
    *) fail "unknown board '$board' (expected: vexpress or pi0)" ;;
  esac
  packages=(build/board/setpoint-link_*_"$arch".deb)
  package=${packages[0]}
  [ -f "$package" ] || fail "no $arch package in build/board (run tools/package.sh)"
  bash tools/board/image.sh --board "$board" "$package"
  echo "board_e2e.sh: the end-to-end tests and the board's checks on the $board board"
  SETPOINT_TARGET=board SETPOINT_BOARD=$board PYTHONPATH=$PWD/tools:$PWD/tools/board:$PWD/tests/pylib:$PWD/tests/e2e \
    "${pytest[@]}" tests/e2e tests/board/test_board_checks.py
done
echo "board_e2e.sh: the boards' tools"
"${pytest[@]}" tests/board/test_board_tools.py tests/board/test_board_image.py
