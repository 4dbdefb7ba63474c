#!/usr/bin/env bash
# Tries the Debian package on an emulated board: builds the package and the
# board image when they are missing or out of date, boots the board and
# runs the installed program on the board's console, which is this
# terminal. Lines that reach the far end of the board's serial line
# (/dev/ttyAMA0) are shown as "[serial] ..." on standard error. The link
# port is forwarded from 127.0.0.1:PORT (default 10001); a PORT given is
# also passed to the program. When the program ends the board powers off
# and this script exits with the program's exit status; when this
# script's input ends, the program is hung up (status 129). Two runs in
# one tree take turns to build the package and the image, then boot their
# own boards. Needs root only to install what is missing.
#
# Usage: bash tools/board.sh [--board NAME] [PORT]
#   NAME  a board of tools/board/boards.py (-h or --help lists them);
#         vexpress, qemu's vexpress-a9 with Debian armhf, unless given
#
# The work is the board kit's (python3 -m board try, tools/board/).
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONPATH=$PWD/tools${PYTHONPATH:+:$PYTHONPATH}
exec /usr/bin/python3 -m board try "$@"
