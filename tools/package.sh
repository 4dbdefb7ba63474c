#!/usr/bin/env bash
# Builds the packages for the board in build/board and checks what they
# hold. All three carry the same program, linked statically for every
# 32-bit ARM core from ARMv5TE on and built for the serial device that the
# board build is configured with (SERIAL_DEVICE, default /dev/ttyAMA0), and
# its man page, which names that device:
#   setpoint-link_VERSION_armel.deb         Debian's armel (Raspberry Pi Zero, 1)
#   setpoint-link_VERSION_armhf.deb         Debian's armhf, Raspberry Pi OS
#   setpoint-link_VERSION_arm-static.tar.gz boards without dpkg (Buildroot, Yocto)
# Each package must install with dpkg into a root whose C library is old
# (libc6 2.31) or not known to dpkg at all. Every failure ends with one line
# that names what failed. It needs no root. A second run in the same tree
# waits until the first has finished, and says so.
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

say() { echo "package.sh: $*"; }

# dpkg looks for its helpers (start-stop-daemon, ldconfig) on the PATH,
# and a normal user's PATH lacks the directories that hold them.
export PATH=$PATH:/usr/sbin:/sbin

# Two runs in one tree would build into and pack from the same directory.
lock=build/board/package.lock
mkdir -p build/board || fail "cannot make build/board"
exec {lock_fd}>>"$lock" || fail "cannot open $lock"
if ! flock -n "$lock_fd"; then
  say "waiting for another package.sh in this tree to finish (it holds $lock)"
  flock "$lock_fd"
fi

program_paths=(usr/bin/setpoint_link usr/share/man/man1/setpoint_link.1.gz)
# The cores the packaged program is started on: the oldest that the build
# claims, and the Raspberry Pi Zero's.
cpus=(arm926 arm1176)

cmake --preset board || fail "configuring the board build (preset board) failed"
cmake --build --preset board || fail "building for the board failed"
device=$(sed -n 's/^SERIAL_DEVICE:STRING=//p' build/board/CMakeCache.txt)
[ -n "$device" ] || fail "build/board/CMakeCache.txt names no SERIAL_DEVICE"

# The program as built, before the packages strip it: the check needs its
# symbols to tell code from data.
say "checking the instructions of build/board/app/setpoint_link"
/usr/bin/python3 tools/arm_isa.py build/board/app/setpoint_link ||
  fail "the board's program does not run on every ARM core from ARMv5TE on (see above)"
headers=$(arm-linux-gnueabi-readelf -lW build/board/app/setpoint_link) ||
  fail "arm-linux-gnueabi-readelf cannot read build/board/app/setpoint_link"
if grep -qE '^ +(INTERP|DYNAMIC) ' <<<"$headers"; then
  fail "build/board/app/setpoint_link is not linked statically"
fi

# Only this project's packages: anything else in the directory is not ours.
rm -f build/board/setpoint-link_*_armel.deb build/board/setpoint-link_*_armhf.deb \
  build/board/setpoint-link_*_arm-static.tar.gz
for preset in board-armel board-armhf board-tar; do
  cpack --preset "$preset" || fail "cpack could not make the package of preset $preset"
done

# The one file that matches a pattern in build/board.
one_file() {
  # shellcheck disable=SC2206 # $1 is a pattern, meant to glob
  local found=(build/board/$1)
  [[ ${#found[@]} -eq 1 && -f ${found[0]} ]] ||
    fail "expected one build/board/$1, found: ${found[*]}"
  echo "${found[0]}"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# CPack records the builder as the owner of the archive's files; on the
# board they must be root's, as a .deb's are, whoever built them. The
# archive is packed again with the same files, modes and times.
owned_by_root() {
  local archive=$1 tree=$scratch/owned
  mkdir "$tree"
  tar -xpzf "$archive" -C "$tree" || fail "tar cannot unpack $archive"
  tar -C "$tree" --owner=root:0 --group=root:0 --sort=name -cf - usr | gzip -9n >"$archive.new" ||
    fail "cannot pack $archive again with root as the owner"
  mv "$archive.new" "$archive"
  rm -rf "$tree"
}

# Checks the program and man page unpacked from `package` into `dir`. The
# program starts and looks for its serial device; where that device exists
# on this machine it is not run: opening it would change the settings of a
# real line.
check_unpacked() {
  local package=$1 dir=$2 manpage status cpu out=$scratch/out
  manpage=$(zcat "$dir/usr/share/man/man1/setpoint_link.1.gz") ||
    fail "cannot read the man page in $package"
  # roff writes a minus sign as "\-".
  grep -qF -- "${device//-/\\-}" <<<"$manpage" ||
    fail "the man page in $package does not name the serial device $device"
  if [ -e "$device" ]; then
    say "$device exists on this machine; the start of the program in $package is not tried"
    return 0
  fi
  # Without it bash's own "command not found" would say little.
  command -v qemu-arm >/dev/null ||
    fail "qemu-arm not found, needed to start the packaged program: install the Debian package qemu-user"
  # No library root (-L): the program must need none.
  for cpu in "${cpus[@]}"; do
    status=0
    qemu-arm -cpu "$cpu" "$dir/usr/bin/setpoint_link" </dev/null >"$out" 2>&1 || status=$?
    for line in "Initializing serial port driver $device..." "$device: No such file or directory"; do
      grep -qxF "$line" "$out" ||
        fail "the program in $package (qemu-arm -cpu $cpu) did not print \"$line\"; it printed: $(head -c 300 "$out")"
    done
    [ "$status" -eq 255 ] ||
      fail "the program in $package (qemu-arm -cpu $cpu) ended with status $status, expected 255"
  done
}

# Installs `package` (of dpkg architecture `arch`) with dpkg into a new root
# whose dpkg status lists libc6 `libc_version`, or no package at all when
# that is empty.
check_install() {
  local package=$1 arch=$2 libc_version=$3 root admin what
  root=$(mktemp -d "$scratch/root.XXXXXX")
  admin=$root/var/lib/dpkg
  mkdir -p "$admin/info" "$admin/updates"
  echo "$arch" >"$admin/arch"
  if [ -n "$libc_version" ]; then
    what="whose dpkg status lists libc6 $libc_version"
    printf '%s\n' "Package: libc6" "Status: install ok installed" "Priority: optional" \
      "Section: libs" "Installed-Size: 1" "Maintainer: nobody <nobody@invalid>" \
      "Architecture: $arch" "Multi-Arch: same" "Version: $libc_version" \
      "Description: GNU C Library: Shared libraries" >"$admin/status"
  else
    what="whose dpkg status lists no package"
    : >"$admin/status"
  fi
  dpkg --root="$root" --log="$scratch/dpkg.log" --force-not-root -i "$package" \
    >"$scratch/dpkg.out" 2>&1 ||
    fail "$package does not install into a root $what: $(tail -n 3 "$scratch/dpkg.out" | tr '\n' ' ')"
  [ "$(dpkg-query --admindir="$admin" -W -f='${Status}' setpoint-link)" = "install ok installed" ] ||
    fail "dpkg does not list $package as installed into a root $what"
  [ -x "$root/usr/bin/setpoint_link" ] || fail "$package installed no $root/usr/bin/setpoint_link"
}

check_deb() {
  local package=$1 arch=$2 contents path unpacked=$scratch/$2
  say "checking $package"
  contents=$(dpkg-deb -c "$package") || fail "dpkg-deb cannot list $package"
  for path in "${program_paths[@]}"; do
    grep -q " \./$path\$" <<<"$contents" || fail "$package lacks /$path"
  done
  [ "$(dpkg-deb -f "$package" Architecture)" = "$arch" ] ||
    fail "$package is not for the architecture $arch"
  [ -z "$(dpkg-deb -f "$package" Depends Pre-Depends)" ] ||
    fail "$package depends on other packages: $(dpkg-deb -f "$package" Depends Pre-Depends)"
  [ "$(dpkg-deb -f "$package" Description | wc -l)" -gt 1 ] ||
    fail "$package has no long description"
  dpkg-deb -x "$package" "$unpacked" || fail "dpkg-deb cannot unpack $package"
  check_unpacked "$package" "$unpacked"
  check_install "$package" "$arch" 2.31
  check_install "$package" "$arch" ""
}

# The archive holds the program's two files and their directories, owned
# by root, at its top.
check_tar() {
  local package=$1 unpacked=$scratch/tar path listing
  say "checking $package"
  listing=$(tar -tvzf "$package") || fail "tar cannot list $package"
  for path in "${program_paths[@]}"; do
    grep -qE "^-\S+ root/root .* $path\$" <<<"$listing" ||
      fail "$package lacks $path owned by root"
  done
  [ "$(grep -c '^-' <<<"$listing")" -eq ${#program_paths[@]} ] ||
    fail "$package holds other files than ${program_paths[*]}"
  mkdir "$unpacked"
  tar -xzf "$package" -C "$unpacked" || fail "tar cannot unpack $package"
  check_unpacked "$package" "$unpacked"
}

armel=$(one_file 'setpoint-link_*_armel.deb')
armhf=$(one_file 'setpoint-link_*_armhf.deb')
archive=$(one_file 'setpoint-link_*_arm-static.tar.gz')
owned_by_root "$archive"
check_deb "$armel" armel
check_deb "$armhf" armhf
check_tar "$archive"
size=$(stat -c %s "$scratch/tar/usr/bin/setpoint_link")
echo "packages (program $size bytes, stripped; serial device $device):"
for package in "$armel" "$armhf" "$archive"; do
  echo "  $package ($(stat -c %s "$package") bytes)"
done
