#!/usr/bin/env bash
# Tries the Debian package on an emulated board: builds the package and the
# board image when they are missing or out of date, boots qemu's vexpress-a9
# and runs the installed program on the board's console, which is this
# terminal. Lines that reach the far end of the board's serial line
# (/dev/ttyAMA0) are shown as "[serial] ..." on standard error. The link
# port is forwarded from 127.0.0.1:PORT (default 10001); a PORT given is
# also passed to the program. When the program ends the board powers off
# and this script exits with the program's exit status.
#
# Usage: bash tools/board.sh [PORT]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 1 ] || { [ $# -eq 1 ] && ! [[ $1 =~ ^[0-9]{1,5}$ && 10#$1 -ge 1 && 10#$1 -le 65535 ]]; }; then
  echo "usage: bash tools/board.sh [PORT]   (PORT from 1 to 65535)" >&2
  exit 2
fi
port=${1:-10001}
# Checked before anything is built or booted.
if ! /usr/bin/python3 -c 'import sys; sys.path.insert(0, "tools"); import qemu_board; sys.exit(0 if qemu_board.port_is_free(int(sys.argv[1])) else 1)' "$port"; then
  echo "board.sh: port 127.0.0.1:$port is already in use" >&2
  exit 1
fi

echo "board.sh: checking the build tools (tools/deps.sh board)" >&2
bash tools/deps.sh board
echo "board.sh: building the package (tools/package.sh)" >&2
bash tools/package.sh
bash tools/board_image.sh
exec /usr/bin/python3 tools/qemu_board.py "$@"
