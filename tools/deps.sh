#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are
# missing (as root); otherwise names them and fails.
set -euo pipefail

packages=(
  cmake make g++
  googletest libgtest-dev libbenchmark-dev
  g++-arm-linux-gnueabihf qemu-user
  python3-pytest python3-pexpect
  valgrind
  clang libclang-rt-14-dev clang-tidy clang-format cppcheck
  socat
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages (run as root to install them): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
