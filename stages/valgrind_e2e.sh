#!/usr/bin/env bash
# Runs the end-to-end tests with the host build of the program under
# valgrind memcheck. Every run of the program logs to its own file; a
# memory error in any of them fails the stage, and so does a leak in a run
# that ends by itself (a run still going when its test ends is killed, and
# is not leak-checked). The reports are shown also when the tests failed, since a
# test usually fails first on the exit status valgrind gives.
#
# Usage: bash stages/valgrind_e2e.sh (no arguments)
set -euo pipefail
source "$(dirname "$0")/../tools/options.sh"
takes_no_arguments "$@"
cd "$(dirname "$0")/.."

build=build/host
logs=$(mktemp -d)
tests_status=0
trap 'rm -rf "$logs"' EXIT

# Each run's log is named afresh: named by the process number, a run that
# got the number of an earlier one (the machine reuses them) would
# overwrite its report.
mkdir "$logs/runs"
cat >"$logs/valgrind" <<EOF
#!/bin/sh
exec valgrind --tool=memcheck --quiet --error-exitcode=99 --leak-check=full \\
  --errors-for-leak-kinds=definite,indirect --track-fds=no \\
  --log-file="\$(mktemp -p '$logs/runs' XXXXXXXX.log)" "\$@"
EOF
chmod +x "$logs/valgrind"

SETPOINT_LINK=$PWD/$build/app/setpoint_link \
SETPOINT_SERIAL_DEVICE=$(sed -n 's/^SERIAL_DEVICE:STRING=//p' $build/CMakeCache.txt) \
SETPOINT_EMULATOR=$logs/valgrind \
PYTHONPATH=$PWD/tools:$PWD/tests/pylib PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/e2e || tests_status=$?

runs=$(find "$logs/runs" -name '*.log' | wc -l)
reports=$(find "$logs/runs" -name '*.log' -size +0 | sort)
if [ -n "$reports" ]; then
  for report in $reports; do
    echo "--- $report"
    cat "$report"
  done
  exit 1
fi
[ "$tests_status" -eq 0 ] || exit "$tests_status"
echo "valgrind: $runs runs of the program, no error"
