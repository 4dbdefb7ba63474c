#!/usr/bin/env bash
# Builds an emulated board's boot files from Debian's packages: the kernel
# and its device tree, and an initramfs holding busybox, the kernel modules
# the board's lines need and the project's package. What each board takes
# is its record in tools/board/boards.py; the build is
# tools/board/build_image.sh.
#
# Usage: bash tools/board/image.sh [--board NAME] [--refresh] [PACKAGE.deb]
#   NAME         a board of tools/board/boards.py (default: vexpress)
#   PACKAGE.deb  default: build/board/setpoint-link_*_<arch>.deb, built by
#                tools/package.sh when missing
#   --refresh    looks for newer Debian packages (also BOARD_REFRESH=1)
#
# Output in build/board-image/<board>/: vmlinuz, board.dtb,
# initramfs.cpio.gz, and the Debian versions it was built from.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PYTHONPATH=$PWD/tools${PYTHONPATH:+:$PYTHONPATH}
exec /usr/bin/python3 -m board image "$@"
