#!/usr/bin/env bash
# Usage: bash tools/run.sh [PORT]
#        bash tools/run.sh -- ARG ...    every ARG goes to the program as it is
#
# Builds the program for this machine (the program alone) and runs it
# against a virtual serial line whose far end shows each setpoint line as it
# arrives ("[serial] ..." on standard error). It ends with the program's
# status. However the program ends, the terminal's settings are put back
# and the line's link is removed (tools/vserial.py).
#
# The arguments go to the program as they are (PORT may be a negative
# number). One that begins with a dash and no digit is taken for an option
# of this script, and refused, unless the arguments follow "--".
#
#   SETPOINT_RUN_BUILD  build directory, default build/run (relative paths
#                       are taken from the project's top directory); the
#                       line is linked at its "vserial"
set -euo pipefail
source "$(dirname "$0")/options.sh"
help_when_asked "$@"
if [ "${1:-}" = -- ]; then
  shift
else
  for argument in "$@"; do
    if [[ $argument == -* && ! $argument =~ ^-[0-9] ]]; then
      echo "run.sh: unknown option '$argument' (see --help; after '--' it goes to the program)" >&2
      exit 2
    fi
  done
fi
cd "$(dirname "$0")/.."

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

# A failure is one line: `what`, the end of the error output, a way out.
build_step_or_fail() {
  local what=$1 error
  shift
  error=$("$@" 2>&1 >/dev/null) ||
    fail "$what: ${error##*: }; SETPOINT_RUN_BUILD=DIR builds elsewhere"
}

# Unlike touch, fails wherever the configuration below could not write
# its log (a read-only file of one's own).
open_for_writing() {
  : >>"$1"
}

bash tools/deps.sh run
build=${SETPOINT_RUN_BUILD:-build/run}
[[ $build == /* ]] || build=$PWD/$build
device=$build/vserial
log=$build/configure.log
# Someone else's build directory (root's, for one) is refused here with the
# reason, rather than as a failed configuration above an old log.
build_step_or_fail "cannot make the build directory $build" mkdir -p "$build"
build_step_or_fail "cannot write $log" open_for_writing "$log"
echo "run.sh: configuring $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERIAL_DEVICE="$device" \
  -DBUILD_TESTING=OFF -DSETPOINT_MANPAGE=OFF >"$log" 2>&1 ||
  { cat "$log" >&2; fail "configuring $build failed (log above)"; }
echo "run.sh: building the program"
cmake --build "$build" --target setpoint_link -j "$(nproc)" || fail "building the program failed"
exec /usr/bin/python3 tools/vserial.py "$device" "$build/app/setpoint_link" "$@"
