#!/usr/bin/env bash
# Builds the emulated board's boot files from Debian's armhf packages: the
# armmp kernel and its device tree for qemu's vexpress-a9, and an initramfs
# holding busybox, the C library and the project's package, installed by
# dpkg against the image's own package database so that its Depends is
# checked against the board's libc.
#
# Usage: board_image.sh [PACKAGE.deb]   (default: build/board/*.deb, built
# by tools/package.sh when missing)
#
# Output in build/board-image/: vmlinuz, board.dtb, initramfs.cpio.gz. The
# downloads are kept in build/board-image/debs/; the image is rebuilt only
# when a package version, the project's package or this script (or the
# board's files in tools/board/) changes. Prints the Debian package versions it is built from.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/board-image
debs=$out/debs
say() { echo "board image: $*" >&2; }
die() {
  echo "board image: $*" >&2
  exit 1
}

# Host tools: installed when missing, as tools/deps.sh does.
need_host_packages() {
  local missing=() package
  for package in qemu-system-arm cpio dpkg apt gzip; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || die "missing Debian packages (run as root to install them): ${missing[*]}"
  say "installing ${missing[*]}"
  apt-get update -q >&2 || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 ||
    die "could not install ${missing[*]}"
}

# The armhf package lists: the architecture added and the lists fetched
# when they are not there yet.
need_armhf_lists() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    [ "$(id -u)" -eq 0 ] || die "dpkg has no armhf architecture (run as root to add it)"
    say "adding the armhf architecture to dpkg"
    dpkg --add-architecture armhf
  fi
  apt-cache show libc6:armhf >/dev/null 2>&1 && return 0
  [ "$(id -u)" -eq 0 ] || die "no armhf package lists (run as root: apt-get update)"
  say "fetching the package lists (apt-get update)"
  apt-get update -q || die "apt-get update failed"
}

# The candidate version of an armhf package; fails naming the package.
version_of() {
  local version
  version=$(apt-cache show --no-all-versions "$1:armhf" 2>/dev/null | sed -n 's/^Version: //p' | head -1)
  [ -n "$version" ] || die "Debian package $1:armhf not found in the package lists"
  echo "$version"
}

# The versioned kernel package that linux-image-armmp stands for.
kernel_package() {
  local name
  name=$(apt-cache show --no-all-versions linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^Depends: \(linux-image-[^ ,]*\).*/\1/p' | head -1)
  [ -n "$name" ] || die "Debian package linux-image-armmp:armhf not found in the package lists"
  echo "$name"
}

# The .deb of a package version, downloaded into $debs unless already there.
fetch() {
  local name=$1 version=$2 file
  file=$debs/${name}_${version//:/%3a}_armhf.deb
  if [ ! -s "$file" ]; then
    say "downloading $name $version"
    # apt's sandbox user could not write into the build tree: root fetches.
    (cd "$debs" && apt-get -q -o APT::Sandbox::User=root download "$name:armhf=$version") >&2 ||
      die "download of $name:armhf $version failed"
    [ -s "$file" ] || die "download of $name:armhf $version gave no $file"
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

need_host_packages
need_armhf_lists

project_deb=${1:-}
if [ -z "$project_deb" ]; then
  project_deb=$(ls build/board/setpoint-link_*_armhf.deb 2>/dev/null | head -1 || true)
  if [ -z "$project_deb" ]; then
    say "building the project's package (tools/package.sh)"
    bash tools/package.sh
    project_deb=$(ls build/board/setpoint-link_*_armhf.deb)
  fi
fi
[ -f "$project_deb" ] || die "no such package: $project_deb"

kernel=$(kernel_package)
kernel_version=$(version_of "$kernel")
busybox_version=$(version_of busybox-static)
libc_version=$(version_of libc6)
say "Debian packages: $kernel $kernel_version, busybox-static $busybox_version, libc6 $libc_version (armhf)"

# The project's package counts by what it holds (its control fields and the
# checksums of its files), not by its bytes: every package build stamps new
# dates into the archive.
key=$( {
  echo "$kernel $kernel_version busybox-static $busybox_version libc6 $libc_version"
  dpkg-deb -f "$project_deb"
  dpkg-deb --ctrl-tarfile "$project_deb" | tar -xO ./md5sums
  sha256sum tools/board_image.sh tools/board/* | cut -d' ' -f1
} | sha256sum | cut -d' ' -f1)
if [ -f "$out/key" ] && [ "$(cat "$out/key")" = "$key" ] &&
  [ -s "$out/initramfs.cpio.gz" ] && [ -s "$out/vmlinuz" ] && [ -s "$out/board.dtb" ]; then
  say "up to date ($out)"
  exit 0
fi

mkdir -p "$debs"
kernel_deb=$(fetch "$kernel" "$kernel_version")
busybox_deb=$(fetch busybox-static "$busybox_version")
libc_deb=$(fetch libc6 "$libc_version")

work=$(mktemp -d "$PWD/$out/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
say "unpacking the kernel"
dpkg-deb -x "$kernel_deb" "$work/kernel"
tree=$(ls -d "$work"/kernel/lib/modules/*)
cp "$work"/kernel/boot/vmlinuz-* "$work/vmlinuz"
cp "$work"/kernel/usr/lib/linux-image-*/vexpress-v2p-ca9.dtb "$work/board.dtb" ||
  die "the kernel package has no vexpress-v2p-ca9.dtb"

say "making the root file system"
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$root"/{dev,proc,sys,tmp,etc,root} "$admin"/{info,updates,triggers}
dpkg-deb -x "$busybox_deb" "$root"
dpkg-deb -x "$libc_deb" "$root"
{
  status_entry "$busybox_deb"
  status_entry "$libc_deb"
} >"$admin/status"
echo armhf >"$admin/arch"
for deb in "$busybox_deb" "$libc_deb"; do
  # dpkg names the list of a Multi-Arch: same package with its architecture.
  name=$(dpkg-deb -f "$deb" Package)
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] && name=$name:armhf
  dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print ($6 == "/" ? "/." : $6) }' |
    sed 's:/$::' >"$admin/info/$name.list"
done

say "installing $(basename "$project_deb") with dpkg"
dpkg --root="$root" --admindir="$admin" --force-not-root --log=/dev/null \
  --path-exclude='/usr/share/doc/*' -i "$project_deb" ||
  die "dpkg could not install $project_deb into the board's root"

modules=()
seen=()
module_closure "$tree" smsc911x
mkdir -p "$root/lib/modules"
for module in "${modules[@]}"; do
  cp "$module" "$root/lib/modules/"
  basename "$module" >>"$root/lib/modules/load-order"
done
say "network modules: $(tr '\n' ' ' <"$root/lib/modules/load-order")"
install -m 0755 tools/board/init "$root/init"
install -m 0755 tools/board/run-program "$root/bin/run-program"

say "packing the initramfs"
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) |
  gzip -1 >"$work/initramfs.cpio.gz"
mv "$work/vmlinuz" "$work/board.dtb" "$work/initramfs.cpio.gz" "$out/"
echo "$key" >"$out/key"
say "ready: $out ($(du -k "$out/initramfs.cpio.gz" | cut -f1) KiB initramfs)"
