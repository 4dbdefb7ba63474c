#!/usr/bin/env bash
# Runs the end-to-end tests against the Debian package on the emulated
# board: builds the board image around build/board's package (tools/
# package.sh must have built it), boots the board once and runs every test
# of tests/e2e in it. Tests that cannot apply on the board skip and say why.
# Then the tests of the board's own tools (tests/board): board.sh as a
# person uses it, and the faults it reports.
set -euo pipefail
cd "$(dirname "$0")/.."

package=$(ls build/board/setpoint-link_*_armhf.deb 2>/dev/null | head -1 || true)
[ -n "$package" ] || { echo "board_e2e.sh: no package in build/board (run tools/package.sh)" >&2; exit 1; }
bash tools/board_image.sh "$package"
SETPOINT_TARGET=board PYTHONPATH=$PWD/tools:$PWD/tests/e2e PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -p no:cacheprovider -q -rfEs tests/e2e
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -q -rfEs tests/board
