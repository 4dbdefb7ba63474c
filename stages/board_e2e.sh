#!/usr/bin/env bash
# Runs the end-to-end tests against the Debian package on each emulated
# board (tools/board/boards.py): builds each board's image around
# build/board's package for its architecture (tools/package.sh must have
# built it), then the boards two at a time: two pytest runs side by side,
# each with its share of the boards as targets. Each board boots once,
# runs every test of tests/e2e and the board's own checks (the UART
# settings as its kernel holds them, the program without its UART, the
# package's files, the program's peak memory), and powers off before the
# next of its run boots. Tests that cannot apply on a board skip and say
# why. The tests of the boards' tools (board.sh as a person uses it, its
# stops and faults, the image's checks, the instruction check) run once,
# in the first run. Prints how long each board took; the second run's
# output follows the first's.
#
# Two at a time: a board spends most of its run waiting (for its console,
# its network, the program's pauses), so on two cores two boards take
# little longer than one.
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
for board in "${boards[@]}"; do
  [[ " $known " == *" $board "* ]] || fail "unknown board '$board' (known: $known)"
  package_arch=$(boards arch "$board")
  packages=(build/board/setpoint-link_*_"$package_arch".deb)
  package=${packages[0]}
  [ -f "$package" ] || fail "no $package_arch package in build/board (run tools/package.sh)"
  boards image --board "$board" "$package"
done
# The first run: the tools' tests and every second board; the second: the
# other boards, with only the tests that use a board.
first=() second=() second_boards=()
for index in "${!boards[@]}"; do
  if ((index % 2 == 0 && ${#boards[@]} > 1)); then
    second+=(--target "board:${boards[index]}")
    second_boards+=("${boards[index]}")
  else
    first+=(--target "board:${boards[index]}")
  fi
done
echo "board_e2e.sh: the end-to-end tests and the checks on the boards: ${boards[*]}"
export PYTHONDONTWRITEBYTECODE=1
second_pid='' second_log=''
# However this ends, the second run does not outlive it.
# shellcheck disable=SC2317 # run by the trap
finish() {
  [ -z "$second_pid" ] || kill "$second_pid" 2>/dev/null || true
  [ -z "$second_log" ] || rm -f "$second_log"
}
trap finish EXIT
if [ ${#second[@]} -gt 0 ]; then
  second_log=$(mktemp)
  /usr/bin/python3 -m pytest -q -rfEs -p no:cacheprovider tests/e2e \
    tests/board/test_board_checks.py "${second[@]}" >"$second_log" 2>&1 &
  second_pid=$!
fi
status=0
/usr/bin/python3 -m pytest -q -rfEs tests/e2e tests/board "${first[@]}" || status=$?
if [ -n "$second_pid" ]; then
  wait "$second_pid" || status=$?
  second_pid=''
  echo "board_e2e.sh: the second run, side by side with the first (${second_boards[*]}):"
  cat "$second_log"
fi
exit "$status"
