#!/usr/bin/env bash
# Installs the Debian packages that are missing (as root); otherwise names
# them and fails.
#   deps.sh        what building and testing need (all stages)
#   deps.sh run    only what building and running the program needs
#   deps.sh board  what building the package for the board needs
#   deps.sh board-image  what building and booting an emulated board needs
set -euo pipefail
source "$(dirname "$0")/options.sh"
help_when_asked "$@"

run_packages=(cmake make g++ python3)
# The board image script installs its own tools.
board_packages=("${run_packages[@]}" g++-arm-linux-gnueabi g++-aarch64-linux-gnu qemu-user
  lintian)
# The emulated boards' image (tools/board/image.sh) and qemu to boot it.
board_image_packages=(qemu-system-arm cpio device-tree-compiler dpkg apt gzip xz-utils python3)
# One run of the test command installs everything at its start.
test_packages=(
  "${run_packages[@]}"
  googletest libgtest-dev libbenchmark-dev
  g++-arm-linux-gnueabi g++-aarch64-linux-gnu qemu-user lintian
  "${board_image_packages[@]}"
  python3-pytest python3-pexpect
  valgrind
  clang libclang-rt-14-dev clang-tidy clang-format cppcheck git
  shellcheck flake8
  socat
  nftables
  groff-base
)

case "${1:-all}" in
  all) packages=("${test_packages[@]}") ;;
  run) packages=("${run_packages[@]}") ;;
  board) packages=("${board_packages[@]}") ;;
  board-image) packages=("${board_image_packages[@]}") ;;
  *) echo "deps.sh: unknown mode '$1' (expected: run, board, board-image, or nothing for all)" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing Debian packages (run as root to install them): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt's own output says why; the last line says what it was doing.
{ apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } || {
  echo "deps.sh: installing ${missing[*]} failed (apt-get's output above)" >&2
  exit 1
}
