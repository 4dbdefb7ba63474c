#!/usr/bin/env bash
# Builds the program for this machine (the program alone) and runs it
# against a virtual serial line whose far end shows each setpoint line as it
# arrives ("[serial] ..." on standard error). Its arguments go to the
# program (the optional PORT); it ends with the program's status.
#   SETPOINT_RUN_BUILD  build directory, default build/run (relative paths
#                       are taken from the project's top directory); the
#                       line is linked at its "vserial"
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

bash tools/deps.sh run
build=${SETPOINT_RUN_BUILD:-build/run}
[[ $build == /* ]] || build=$PWD/$build
device=$build/vserial
mkdir -p "$build"
echo "run.sh: configuring $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERIAL_DEVICE="$device" \
  -DBUILD_TESTING=OFF -DSETPOINT_MANPAGE=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; fail "configuring $build failed (log above)"; }
echo "run.sh: building the program"
cmake --build "$build" --target setpoint_link -j "$(nproc)" || fail "building the program failed"
exec /usr/bin/python3 tools/vserial.py "$device" "$build/app/setpoint_link" "$@"
