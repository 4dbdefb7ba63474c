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

PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q tests/e2e \
  --target valgrind --build "$build" --valgrind-logs "$logs" || tests_status=$?

runs=$(find "$logs" -name '*.log' | wc -l)
reports=$(find "$logs" -name '*.log' -size +0 | sort)
if [ -n "$reports" ]; then
  for report in $reports; do
    echo "--- $report"
    cat "$report"
  done
  exit 1
fi
[ "$tests_status" -eq 0 ] || exit "$tests_status"
echo "valgrind: $runs runs of the program, no error"
