#!/usr/bin/env bash
# Runs the program on this machine, against a virtual serial line whose far
# end shows each setpoint line as it arrives ("[serial] ..." on standard
# error). Arguments go to the program (the optional port).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh
cmake --preset host >/dev/null
cmake --build --preset host >/dev/null
device=$(sed -n 's/^SERIAL_DEVICE:STRING=//p' build/host/CMakeCache.txt)

/usr/bin/python3 tools/vserial.py "$device" &
far_end=$!
trap 'kill $far_end 2>/dev/null; wait $far_end 2>/dev/null' EXIT
while [ ! -e "$device" ]; do sleep 0.1; done
build/host/app/setpoint_link "$@"
