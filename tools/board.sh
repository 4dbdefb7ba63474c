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
#   NAME  a board of tools/board/boards.py (--help lists them); vexpress,
#         qemu's vexpress-a9 with Debian armhf, unless given
set -euo pipefail
cd "$(dirname "$0")/.."

boards() { /usr/bin/python3 tools/board/boards.py "$@"; }
known=$(boards names)
usage="usage: bash tools/board.sh [--board ${known// /|}] [PORT]   (PORT from 1 to 65535)"
board=vexpress
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --help)
      echo "$usage"
      boards help
      exit 0
      ;;
    --board)
      if [[ -n ${2-} && " $known " == *" $2 "* ]]; then
        board=$2
      else
        echo "board.sh: --board takes $(boards names-text) ($usage)" >&2
        exit 2
      fi
      shift
      ;;
    -*) echo "board.sh: unknown option '$1' ($usage)" >&2; exit 2 ;;
    *) args+=("$1") ;;
  esac
  shift
done
# shellcheck disable=SC2309 # -ge and -le compare numbers, as meant
if [ ${#args[@]} -gt 1 ] || { [ ${#args[@]} -eq 1 ] &&
  ! [[ ${args[0]} =~ ^[0-9]{1,5}$ && 10#${args[0]} -ge 1 && 10#${args[0]} -le 65535 ]]; }; then
  echo "$usage" >&2
  exit 2
fi
port=${args[0]:-10001}
# Checked before anything is built or booted.
if ! /usr/bin/python3 -c 'import sys; sys.path.insert(0, "tools"); import ports; sys.exit(0 if ports.port_is_free(int(sys.argv[1])) else 1)' "$port"; then
  echo "board.sh: port 127.0.0.1:$port is already in use" >&2
  exit 1
fi

# dpkg, which builds the image, looks for its helpers on the PATH, and a
# normal user's PATH lacks the directories that hold them.
export PATH=$PATH:/usr/sbin:/sbin
# The package and the images are shared by every run in this tree.
lock=build/board-prepare.lock
mkdir -p build
exec {lock_fd}>>"$lock"
if ! flock -n "$lock_fd"; then
  echo "board.sh: waiting for another board.sh in this tree to finish building (it holds $lock)" >&2
  flock "$lock_fd"
fi
echo "board.sh: checking the build tools (stages/deps.sh board)" >&2
bash stages/deps.sh board
echo "board.sh: building the packages if the tree changed since they were built (tools/package.sh)" >&2
bash tools/package.sh
bash tools/board/image.sh --board "$board"
exec {lock_fd}>&-
exec /usr/bin/python3 tools/board/console.py --board "$board" ${args[0]+"${args[0]}"}
