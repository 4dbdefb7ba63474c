#!/usr/bin/env bash
# Builds the Debian package for the board and checks what it holds: the
# program for armhf in /usr/bin, built for /dev/ttyAMA0, and its man page.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset board
cmake --build --preset board
rm -f build/board/*.deb
cpack --preset board
package=$(ls build/board/setpoint-link_*_armhf.deb)

contents=$(dpkg-deb -c "$package")
for path in ./usr/bin/setpoint_link ./usr/share/man/man1/setpoint_link.1.gz; do
  grep -q " $path\$" <<<"$contents" || { echo "$package lacks $path" >&2; exit 1; }
done

# The packaged program starts and looks for the board's UART.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$package" "$scratch"
if [ ! -e /dev/ttyAMA0 ]; then
  status=0
  qemu-arm -L /usr/arm-linux-gnueabihf "$scratch/usr/bin/setpoint_link" \
    </dev/null >"$scratch/out" 2>&1 || status=$?
  grep -qx "Initializing serial port driver /dev/ttyAMA0..." "$scratch/out"
  grep -qx "/dev/ttyAMA0: No such file or directory" "$scratch/out"
  [ "$status" -eq 255 ]
fi
echo "package: $package ($(stat -c %s "$package") bytes)"
