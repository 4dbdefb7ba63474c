#!/usr/bin/env bash
# Builds the packages for the board in build/board and checks what they
# hold. The first three carry the same program, linked statically for every
# 32-bit ARM core from ARMv5TE on (build/board), the last two the program
# linked statically for every 64-bit ARM core from ARMv8-A on
# (build/board-arm64). Each is built for the serial device that the board
# builds are configured with (SERIAL_DEVICE, default /dev/ttyAMA0), and
# holds the program's man page, which names that device:
#   setpoint-link_VERSION_armel.deb           Debian's armel (Raspberry Pi Zero, 1)
#   setpoint-link_VERSION_armhf.deb           Debian's armhf, Raspberry Pi OS 32-bit
#   setpoint-link_VERSION_arm-static.tar.gz   32-bit boards without dpkg (Buildroot, Yocto)
#   setpoint-link_VERSION_arm64.deb           Debian's arm64, Raspberry Pi OS 64-bit
#   setpoint-link_VERSION_arm64-static.tar.gz 64-bit boards without dpkg
# Each package must install with dpkg into a root whose C library is old
# (libc6 2.31) or not known to dpkg at all, and pass lintian with no error
# and no warning. Every failure ends with one line that names what failed.
# It needs no root. A second run in the same tree waits until the first has
# finished, and says so.
#
# Two builds of one commit give the same bytes: every time stamp is the
# last commit's (SOURCE_DATE_EPOCH; where the tree is no git work tree, the
# latest changelog entry's), unless SOURCE_DATE_EPOCH is set already.
# build/board/SHA256SUMS holds the packages' sums. When nothing they are
# made from has changed since they were built (the tree's files, the
# toolchain's packages, the maintainer), they are not built again: one line
# says so.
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
# The modes of the files that the builds make go into the packages.
umask 022

# Two runs in one tree would build into and pack from the same directory.
lock=build/board/package.lock
mkdir -p build/board || fail "cannot make build/board"
exec {lock_fd}>>"$lock" || fail "cannot open $lock"
if ! flock -n "$lock_fd"; then
  say "waiting for another package.sh in this tree to finish (it holds $lock)"
  flock "$lock_fd"
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || fail "git cannot tell the last commit's time"
  else
    # The trailer line of the latest entry: " -- Name <address>  DATE".
    latest=$(sed -n 's/^ -- .*>  //p;T;q' packaging/changelog)
    SOURCE_DATE_EPOCH=$(date -d "$latest" +%s) ||
      fail "packaging/changelog's latest entry has no date that date(1) reads: '$latest'"
  fi
fi
export SOURCE_DATE_EPOCH

# One sum of everything the packages are made from.
tree_sum=$({
  find . \( -path ./build -o -path ./.git -o -name __pycache__ \) -prune -o -type f -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum
  dpkg-query -W -f='${Package} ${Version}\n' cmake dpkg lintian 'binutils-*' 'g++-*' 'gcc-*' \
    '*-cross' 2>/dev/null || true
  printf '%s\n' "$SOURCE_DATE_EPOCH" "${DEBFULLNAME:-}" "${DEBEMAIL:-}"
} | sha256sum) || fail "cannot sum up the tree's files"
made_from() {
  echo "$tree_sum"
  grep -hs '^SERIAL_DEVICE:' build/board/CMakeCache.txt build/board-arm64/CMakeCache.txt || true
}
stamp=build/board/packages.stamp
if [ -f "$stamp" ] && [ "$(made_from)" = "$(cat "$stamp")" ] &&
  (cd build/board && sha256sum --quiet --strict -c SHA256SUMS >/dev/null 2>&1); then
  say "the packages in build/board are those of the tree as it stands, not built again" \
    "(nothing they are made from changed; sums in build/board/SHA256SUMS)"
  exit 0
fi
rm -f "$stamp"

package_paths=(usr/bin/setpoint_link usr/share/man/man1/setpoint_link.1.gz
  usr/share/doc/setpoint-link/copyright usr/share/doc/setpoint-link/changelog.gz
  usr/share/lintian/overrides/setpoint-link)
# The cores the packaged programs are started on: the oldest that each
# build claims, and the Raspberry Pi Zero's.
arm_cpus=(arm926 arm1176)
arm64_cpus=(cortex-a53)

# Sets `device` to the serial device the build is made for.
build_board() {
  local preset=$1 isa_check=$2 readelf=$3 program=build/$1/app/setpoint_link headers built_for
  cmake --preset "$preset" || fail "configuring the board build (preset $preset) failed"
  cmake --build --preset "$preset" || fail "building for the board (preset $preset) failed"
  built_for=$(sed -n 's/^SERIAL_DEVICE:STRING=//p' "build/$preset/CMakeCache.txt")
  [ -n "$built_for" ] || fail "build/$preset/CMakeCache.txt names no SERIAL_DEVICE"
  [ -z "$device" ] || [ "$device" = "$built_for" ] ||
    fail "build/$preset is built for $built_for, the other board build for $device"
  device=$built_for
  # Unstripped: the check needs the symbols to tell code from data.
  say "checking the instructions of $program"
  /usr/bin/python3 -B "tools/$isa_check" "$program" ||
    fail "the program of preset $preset does not run on every core it is built for (see above)"
  headers=$("$readelf" -lW "$program") || fail "$readelf cannot read $program"
  if grep -qE '^ +(INTERP|DYNAMIC) ' <<<"$headers"; then
    fail "$program is not linked statically"
  fi
}

device=''
build_board board arm_isa.py arm-linux-gnueabi-readelf
build_board board-arm64 arm64_isa.py aarch64-linux-gnu-readelf

# Only this project's packages: anything else in the directory is not ours.
rm -f build/board/setpoint-link_*_armel.deb build/board/setpoint-link_*_armhf.deb \
  build/board/setpoint-link_*_arm-static.tar.gz build/board/setpoint-link_*_arm64.deb \
  build/board/setpoint-link_*_arm64-static.tar.gz build/board/SHA256SUMS
for preset in board-armel board-armhf board-tar board-arm64 board-arm64-tar; do
  cpack --preset "$preset" || fail "cpack could not make the package of preset $preset"
done

one_file() {
  # shellcheck disable=SC2206 # $1 is a pattern, meant to glob
  local found=(build/board/$1)
  [[ ${#found[@]} -eq 1 && -f ${found[0]} ]] ||
    fail "expected one build/board/$1, found: ${found[*]}"
  echo "${found[0]}"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# CPack records the builder as the files' owner; on the board they must be
# root's, as a .deb's are.
owned_by_root() {
  local archive=$1 tree=$scratch/owned
  mkdir "$tree"
  tar -xpzf "$archive" -C "$tree" || fail "tar cannot unpack $archive"
  tar -C "$tree" --owner=root:0 --group=root:0 --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
    -cf - usr | gzip -9n >"$archive.new" ||
    fail "cannot pack $archive again with root as the owner"
  mv "$archive.new" "$archive"
  rm -rf "$tree"
}

# Where the serial device exists on this machine the program is not run:
# opening it would change the settings of a real line.
check_unpacked() {
  local package=$1 dir=$2 emulator=$3 manpage status cpu out=$scratch/out
  shift 3
  manpage=$(zcat "$dir/usr/share/man/man1/setpoint_link.1.gz") ||
    fail "cannot read the man page in $package"
  # roff writes a minus sign as "\-".
  grep -qF -- "${device//-/\\-}" <<<"$manpage" ||
    fail "the man page in $package does not name the serial device $device"
  /usr/bin/python3 -B tools/page_alignment.py "$dir/usr/bin/setpoint_link" >/dev/null ||
    fail "the program in $package does not load on a kernel with 16K or 64K pages (see above)"
  if [ -e "$device" ]; then
    say "$device exists on this machine; the start of the program in $package is not tried"
    return 0
  fi
  # Without it bash's own "command not found" would say little.
  command -v "$emulator" >/dev/null ||
    fail "$emulator not found, needed to start the packaged program: install the Debian package qemu-user"
  # No library root (-L): the program must need none.
  for cpu in "$@"; do
    status=0
    "$emulator" -cpu "$cpu" "$dir/usr/bin/setpoint_link" </dev/null >"$out" 2>&1 || status=$?
    for line in "Initializing serial port driver $device..." "$device: No such file or directory"; do
      grep -qxF "$line" "$out" ||
        fail "the program in $package ($emulator -cpu $cpu) did not print \"$line\"; it printed: $(head -c 300 "$out")"
    done
    [ "$status" -eq 255 ] ||
      fail "the program in $package ($emulator -cpu $cpu) ended with status $status, expected 255"
  done
}

starts_on() {
  case $1 in
    arm64) echo qemu-aarch64 "${arm64_cpus[@]}" ;;
    *) echo qemu-arm "${arm_cpus[@]}" ;;
  esac
}

# An empty `libc_version` leaves the new root's dpkg status empty.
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
  for path in "${package_paths[@]}"; do
    grep -q " \./$path\$" <<<"$contents" || fail "$package lacks /$path"
  done
  [ "$(dpkg-deb -f "$package" Architecture)" = "$arch" ] ||
    fail "$package is not for the architecture $arch"
  [ -z "$(dpkg-deb -f "$package" Depends Pre-Depends)" ] ||
    fail "$package depends on other packages: $(dpkg-deb -f "$package" Depends Pre-Depends)"
  [ "$(dpkg-deb -f "$package" Description | wc -l)" -gt 1 ] ||
    fail "$package has no long description"
  # The one override, statically-linked-binary, has its reason in the file.
  # lintian leaves files in TMPDIR: the scratch folder takes them.
  TMPDIR=$scratch lintian --fail-on error,warning "$package" >"$scratch/lintian.out" 2>&1 ||
    fail "lintian finds errors or warnings in $package: $(grep -E '^[EW]: ' "$scratch/lintian.out" |
      head -n 3 | tr '\n' ' ')"
  dpkg-deb -x "$package" "$unpacked" || fail "dpkg-deb cannot unpack $package"
  # shellcheck disable=SC2046 # the emulator and its cores are words
  check_unpacked "$package" "$unpacked" $(starts_on "$arch")
  check_install "$package" "$arch" 2.31
  check_install "$package" "$arch" ""
}

check_tar() {
  local package=$1 arch=$2 unpacked=$scratch/tar-$2 path listing
  say "checking $package"
  listing=$(tar -tvzf "$package") || fail "tar cannot list $package"
  for path in "${package_paths[@]}"; do
    grep -qE "^-\S+ root/root .* $path\$" <<<"$listing" ||
      fail "$package lacks $path owned by root"
  done
  [ "$(grep -c '^-' <<<"$listing")" -eq ${#package_paths[@]} ] ||
    fail "$package holds other files than ${package_paths[*]}"
  mkdir "$unpacked"
  tar -xzf "$package" -C "$unpacked" || fail "tar cannot unpack $package"
  # shellcheck disable=SC2046 # the emulator and its cores are words
  check_unpacked "$package" "$unpacked" $(starts_on "$arch")
}

armel=$(one_file 'setpoint-link_*_armel.deb')
armhf=$(one_file 'setpoint-link_*_armhf.deb')
archive=$(one_file 'setpoint-link_*_arm-static.tar.gz')
arm64=$(one_file 'setpoint-link_*_arm64.deb')
archive64=$(one_file 'setpoint-link_*_arm64-static.tar.gz')
owned_by_root "$archive"
owned_by_root "$archive64"
check_deb "$armel" armel
check_deb "$armhf" armhf
check_tar "$archive" arm
check_deb "$arm64" arm64
check_tar "$archive64" arm64
size=$(stat -c %s "$scratch/tar-arm/usr/bin/setpoint_link")
size64=$(stat -c %s "$scratch/tar-arm64/usr/bin/setpoint_link")
echo "packages (programs $size bytes for 32-bit ARM and $size64 bytes for 64-bit," \
  "stripped; serial device $device):"
packages=("$armel" "$armhf" "$archive" "$arm64" "$archive64")
for package in "${packages[@]}"; do
  echo "  $package ($(stat -c %s "$package") bytes)"
done
(cd build/board && sha256sum "${packages[@]#build/board/}" >SHA256SUMS) ||
  fail "cannot write build/board/SHA256SUMS"
made_from >"$stamp" || fail "cannot write $stamp"
