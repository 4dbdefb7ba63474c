#!/usr/bin/env bash
# Builds an emulated board's boot files from Debian's packages: the kernel
# and its device tree, and an initramfs holding busybox, the kernel modules
# the board's lines need and the project's package, installed by dpkg
# against the image's own package database.
#   vexpress  qemu's vexpress-a9: Debian armhf, linux-image-armmp, libc6
#   pi0       qemu's raspi0: Debian armel, linux-image-rpi (no C library:
#             the program needs none)
#
# Usage: bash tools/board/image.sh [--board vexpress|pi0] [--refresh] [PACKAGE.deb]
#   PACKAGE.deb  default: build/board/setpoint-link_*_<arch>.deb, built by
#                tools/package.sh when missing
#   --refresh    looks for newer Debian packages (also BOARD_REFRESH=1)
#
# Output in build/board-image/<board>/: vmlinuz, board.dtb,
# initramfs.cpio.gz, and the Debian versions it was built from. The
# downloads are kept in build/board-image/debs/. The Debian versions are
# looked up in the package lists only for the first image, or when asked
# with --refresh: apt-cache takes seconds a call. The image is rebuilt when
# a version, the project's package or this script (or the board's files in
# tools/board/) changes. Adds the board's architecture to dpkg and runs
# apt-get update when its package lists are missing (as root).
set -euo pipefail
cd "$(dirname "$0")/../.."

say() { echo "board image: $*" >&2; }
die() {
  echo "board image: $*" >&2
  exit 1
}
usage() { echo "usage: tools/board/image.sh [--board vexpress|pi0] [--refresh] [PACKAGE.deb]"; }

board=vexpress
refresh=${BOARD_REFRESH:-0}
project_deb=
while [ $# -gt 0 ]; do
  case $1 in
    --help) usage; exit 0 ;;
    --board)
      [ $# -ge 2 ] || die "--board needs a board: vexpress or pi0"
      board=$2
      shift
      ;;
    --refresh) refresh=1 ;;
    -*) die "unknown option '$1' ($(usage))" ;;
    *)
      [ -z "$project_deb" ] || die "one package only ($(usage))"
      project_deb=$1
      ;;
  esac
  shift
done

case $board in
  vexpress)
    arch=armhf
    kernel_meta=linux-image-armmp
    dtb_name=vexpress-v2p-ca9.dtb
    extra_packages=(libc6)
    # The LAN9118 Ethernet.
    wanted_modules=(smsc911x)
    ;;
  pi0)
    arch=armel
    kernel_meta=linux-image-rpi
    dtb_name=bcm2835-rpi-zero.dtb
    extra_packages=()
    # The USB serial adapters of the console and the control shell, and
    # the USB Ethernet adapter.
    wanted_modules=(ftdi_sio cdc_ether)
    ;;
  *) die "unknown board '$board' (expected: vexpress or pi0)" ;;
esac

out=build/board-image/$board
debs=build/board-image/debs
mkdir -p "$out" "$debs"

bash stages/deps.sh board-image || die "the tools that build the image are missing (stages/deps.sh board-image)"

# A work directory that a killed run left behind: its owner is gone.
for left in "$out"/work.*; do
  [ -f "$left/owner" ] || continue
  owner=$(cat "$left/owner")
  [ "$owner" != "$$" ] && ! kill -0 "$owner" 2>/dev/null && rm -rf "$left"
done
work=$(mktemp -d "$PWD/$out/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo $$ >"$work/owner"

# The board's package lists: the architecture added and the lists fetched
# when they are not there yet.
need_lists() {
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    [ "$(id -u)" -eq 0 ] || die "dpkg has no $arch architecture (run as root to add it)"
    say "adding the $arch architecture to dpkg (dpkg --add-architecture $arch)"
    dpkg --add-architecture "$arch"
  fi
  apt-cache show "busybox-static:$arch" >/dev/null 2>&1 && return 0
  [ "$(id -u)" -eq 0 ] || die "no $arch package lists (run as root: apt-get update)"
  say "fetching the package lists (apt-get update)"
  apt-get update -q >&2 || die "apt-get update failed"
}

# The candidate version of a package; fails naming the package.
version_of() {
  local version
  version=$(apt-cache show --no-all-versions "$1:$arch" 2>/dev/null | sed -n 's/^Version: //p' | head -1)
  [ -n "$version" ] || die "Debian package $1:$arch not found in the package lists"
  echo "$version"
}

# The versioned kernel package that the kernel's meta-package stands for.
kernel_package() {
  local name
  name=$(apt-cache show --no-all-versions "$kernel_meta:$arch" 2>/dev/null |
    sed -n 's/^Depends: \(linux-image-[^ ,]*\).*/\1/p' | head -1)
  [ -n "$name" ] || die "Debian package $kernel_meta:$arch not found in the package lists"
  echo "$name"
}

# The .deb of a package version, downloaded into $debs unless already
# there. The download goes to the work directory first, so that an
# interrupted one leaves no part of a file in $debs.
fetch() {
  local name=$1 version=$2 file
  file=$debs/${name}_${version//:/%3a}_$arch.deb
  if [ ! -s "$file" ]; then
    say "downloading $name $version ($arch)"
    mkdir -p "$work/download"
    # apt's sandbox user could not write into the build tree: root fetches.
    (cd "$work/download" && apt-get -q -o APT::Sandbox::User=root download "$name:$arch=$version") >&2 ||
      die "download of $name:$arch $version failed"
    mv "$work/download/$(basename "$file")" "$file" 2>/dev/null ||
      die "download of $name:$arch $version gave no $(basename "$file")"
  fi
  echo "$file"
}

# The kernel modules that $1 needs, itself last; builtins are skipped.
module_closure() {
  local tree=$1 name=$2 file dep
  [[ " ${seen[*]-} " == *" $name "* ]] && return 0
  seen+=("$name")
  grep -q "/${name//_/[_-]}\.ko$" "$tree/modules.builtin" && return 0
  file=$(find "$tree/kernel" -name "$name.ko" -o -name "${name//_/-}.ko" | head -1)
  [ -n "$file" ] || die "kernel module $name not in the kernel package"
  for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
    module_closure "$tree" "$dep"
  done
  modules+=("$file")
}

# A dpkg status entry that records an unpacked .deb as installed.
status_entry() {
  echo "Package: $(dpkg-deb -f "$1" Package)"
  echo "Status: install ok installed"
  dpkg-deb -f "$1" | grep -v '^Package:'
  echo
}

if [ -z "$project_deb" ]; then
  # shellcheck disable=SC2012 # ls sorts our own package names, which need no quoting
  project_deb=$(ls build/board/setpoint-link_*_"$arch".deb 2>/dev/null | head -1 || true)
  if [ -z "$project_deb" ]; then
    say "building the project's package (tools/package.sh)"
    bash tools/package.sh
    # shellcheck disable=SC2012 # as above
    project_deb=$(ls build/board/setpoint-link_*_"$arch".deb 2>/dev/null | head -1 || true)
    [ -n "$project_deb" ] || die "tools/package.sh made no build/board/setpoint-link_*_$arch.deb"
  fi
fi
[ -f "$project_deb" ] || die "no such package: $project_deb"
[ "$(dpkg-deb -f "$project_deb" Architecture)" = "$arch" ] ||
  die "$project_deb is not for $arch, the architecture of the $board board"

# The versions: those the image was built from, unless asked to look again.
if [ "$refresh" != 1 ] && [ -s "$out/versions" ]; then
  read -r kernel kernel_version busybox_version libc_version <"$out/versions"
else
  need_lists
  kernel=$(kernel_package)
  kernel_version=$(version_of "$kernel")
  busybox_version=$(version_of busybox-static)
  libc_version=-
  [ ${#extra_packages[@]} -eq 0 ] || libc_version=$(version_of libc6)
fi
versions="$kernel $kernel_version $busybox_version $libc_version"
say "Debian packages ($arch): $kernel $kernel_version, busybox-static $busybox_version$(
  [ "$libc_version" = - ] || echo ", libc6 $libc_version")"

# The project's package counts by what it holds (its control fields and the
# checksums of its files), not by its bytes: every package build stamps new
# dates into the archive.
key=$( {
  echo "$board $versions"
  dpkg-deb -f "$project_deb"
  dpkg-deb --ctrl-tarfile "$project_deb" | tar -xO ./md5sums
  sha256sum tools/board/image.sh tools/board/init tools/board/run-program tools/board/lines.* | cut -d' ' -f1
} | sha256sum | cut -d' ' -f1)
if [ -f "$out/key" ] && [ "$(cat "$out/key")" = "$key" ] &&
  [ -s "$out/initramfs.cpio.gz" ] && [ -s "$out/vmlinuz" ] && [ -s "$out/board.dtb" ]; then
  say "up to date ($out; newer Debian packages: --refresh)"
  exit 0
fi

kernel_deb=$(fetch "$kernel" "$kernel_version")
busybox_deb=$(fetch busybox-static "$busybox_version")
base_debs=("$busybox_deb")
[ "$libc_version" = - ] || base_debs+=("$(fetch libc6 "$libc_version")")

say "unpacking the kernel"
dpkg-deb -x "$kernel_deb" "$work/kernel"
tree=$(ls -d "$work"/kernel/lib/modules/*)
cp "$work"/kernel/boot/vmlinuz-* "$work/vmlinuz"
cp "$work"/kernel/usr/lib/linux-image-*/"$dtb_name" "$work/board.dtb" ||
  die "the kernel package has no $dtb_name"
if [ "$board" = pi0 ]; then
  # The mini UART carries the kernel's console; the USB controller is the
  # host of the console's, the control shell's and the network's adapters.
  { fdtput -t s "$work/board.dtb" /soc/serial@7e215040 status okay &&
    fdtput -t s "$work/board.dtb" /soc/usb@7e980000 dr_mode host; } ||
    die "cannot set up $dtb_name for the board (fdtput)"
fi

say "making the root file system"
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$root"/{dev,proc,sys,tmp,etc,root} "$admin"/{info,updates,triggers}
for deb in "${base_debs[@]}"; do
  dpkg-deb -x "$deb" "$root"
  status_entry "$deb" >>"$admin/status"
  # dpkg names the list of a Multi-Arch: same package with its architecture.
  name=$(dpkg-deb -f "$deb" Package)
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] && name=$name:$arch
  dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print ($6 == "/" ? "/." : $6) }' |
    sed 's:/$::' >"$admin/info/$name.list"
done
echo "$arch" >"$admin/arch"

say "installing $(basename "$project_deb") with dpkg"
dpkg --root="$root" --admindir="$admin" --force-not-root --log=/dev/null \
  --path-exclude='/usr/share/doc/*' -i "$project_deb" >&2 ||
  die "dpkg could not install $project_deb into the board's root"

modules=()
seen=()
for module in "${wanted_modules[@]}"; do
  module_closure "$tree" "$module"
done
mkdir -p "$root/lib/modules"
for module in "${modules[@]}"; do
  cp "$module" "$root/lib/modules/"
  basename "$module" >>"$root/lib/modules/load-order"
done
say "kernel modules: $(tr '\n' ' ' <"$root/lib/modules/load-order")"
install -m 0755 tools/board/init "$root/init"
install -m 0755 tools/board/run-program "$root/bin/run-program"
install -m 0644 "tools/board/lines.$board" "$root/etc/board-lines"

say "packing the initramfs"
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) |
  gzip -1 >"$work/initramfs.cpio.gz"
echo "$versions" >"$work/versions"
mv "$work/vmlinuz" "$work/board.dtb" "$work/initramfs.cpio.gz" "$work/versions" "$out/"
echo "$key" >"$out/key"
say "ready: $out ($(du -k "$out/initramfs.cpio.gz" | cut -f1) KiB initramfs)"
