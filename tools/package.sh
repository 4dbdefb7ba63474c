#!/usr/bin/env bash
# Builds the Debian package for the board and checks what it holds: the
# program for armhf in /usr/bin, built for the serial device that the board
# build is configured with (SERIAL_DEVICE, default /dev/ttyAMA0), and its
# man page, which names that device. Every failure ends with one line that
# names what failed.
#
# Usage: bash tools/package.sh (no arguments)
set -euo pipefail
source "$(dirname "$0")/options.sh"
takes_no_arguments "$@"
cd "$(dirname "$0")/.."

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

cmake --preset board || fail "configuring the board build (preset board) failed"
cmake --build --preset board || fail "building for the board failed"
# Only this project's packages: anything else in the directory is not ours.
rm -f build/board/setpoint-link_*_armhf.deb
cpack --preset board || fail "cpack could not make the package"
packages=(build/board/setpoint-link_*_armhf.deb)
[ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] ||
  fail "expected one build/board/setpoint-link_*_armhf.deb, found: ${packages[*]}"
package=${packages[0]}
device=$(sed -n 's/^SERIAL_DEVICE:STRING=//p' build/board/CMakeCache.txt)
[ -n "$device" ] || fail "build/board/CMakeCache.txt names no SERIAL_DEVICE"

contents=$(dpkg-deb -c "$package") || fail "dpkg-deb cannot list $package"
for path in ./usr/bin/setpoint_link ./usr/share/man/man1/setpoint_link.1.gz; do
  grep -q " $path\$" <<<"$contents" || fail "$package lacks $path"
done
[ "$(dpkg-deb -f "$package" Description | wc -l)" -gt 1 ] ||
  fail "$package has no long description"

# The packaged program starts and looks for its serial device. Where that
# device exists on this machine it is not run: opening it would change the
# settings of a real line.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$package" "$scratch" || fail "dpkg-deb cannot unpack $package"
program=$scratch/usr/bin/setpoint_link
manpage=$(zcat "$scratch/usr/share/man/man1/setpoint_link.1.gz") ||
  fail "cannot read the man page in $package"
# roff writes a minus sign as "\-".
grep -qF -- "${device//-/\\-}" <<<"$manpage" ||
  fail "the man page in $package does not name the serial device $device"
if [ -e "$device" ]; then
  echo "package.sh: $device exists on this machine; the start of the packaged program is not tried"
else
  # Without it bash's own "command not found" would say little.
  command -v qemu-arm >/dev/null ||
    fail "qemu-arm not found, needed to start the packaged program: install the Debian package qemu-user"
  status=0
  qemu-arm -L /usr/arm-linux-gnueabihf "$program" </dev/null >"$scratch/out" 2>&1 || status=$?
  for line in "Initializing serial port driver $device..." "$device: No such file or directory"; do
    grep -qxF "$line" "$scratch/out" ||
      fail "the packaged program did not print \"$line\"; it printed: $(head -c 300 "$scratch/out")"
  done
  [ "$status" -eq 255 ] || fail "the packaged program ended with status $status, expected 255"
fi
echo "package: $package ($(stat -c %s "$package") bytes, serial device $device)"
