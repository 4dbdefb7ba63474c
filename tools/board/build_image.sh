#!/usr/bin/env bash
# Builds an emulated board's boot files from Debian's packages: the kernel
# and its device tree, and an initramfs holding busybox, the kernel modules
# the board's lines need and the project's package, installed by dpkg
# against the image's own package database. Started by the board kit's
# entry (python3 -m board image, tools/board/image.sh), which hands on the
# board's record as shell assignments in $BOARD_RECORD.
#
# Usage: BOARD_RECORD=... BOARD_WORK=DIR bash tools/board/build_image.sh REFRESH [PACKAGE.deb]
#   DIR          an empty work directory in the image's directory, which
#                this removes at its end
#   REFRESH      1 to look for newer Debian packages, else 0
#   PACKAGE.deb  default: build/board/setpoint-link_*_<arch>.deb, built by
#                tools/package.sh when missing
#
# Output in build/board-image/<board>/: vmlinuz, board.dtb (unless the
# machine makes its own), initramfs.cpio.gz, and the Debian versions it
# was built from. The downloads are kept in build/board-image/debs/. The
# Debian versions are looked up in the package lists only for the first
# image, or when asked to refresh: apt-cache takes seconds a call. The image is rebuilt when a
# version, the project's package, the board's record or the board's files
# in tools/board/ change. Adds the board's architectures to dpkg, the
# suite of its kernel to apt's sources when it is not the release's own,
# and runs apt-get update when their package lists are missing (as root).
set -euo pipefail
cd "$(dirname "$0")/../.."

say() { echo "board image: $*" >&2; }
die() {
  echo "board image: $*" >&2
  exit 1
}

refresh=$1
project_deb=${2-}
record=$BOARD_RECORD
work=$BOARD_WORK
trap 'rm -rf "$work"' EXIT
# What the record sets, named here for shellcheck.
board='' kernel_arch='' kernel_package='' kernel_suite='' suite_source='' dtb='' package_arch=''
system_arch='' board_lines='' out=''
base_packages=() wanted_modules=() dtb_edits=()
eval "$record"

debs=build/board-image/debs
mkdir -p "$debs"

bash tools/deps.sh board-image || die "the tools that build the image are missing (tools/deps.sh board-image)"


# For the kernel's architecture only, so that nothing else comes from it.
need_kernel_suite() {
  local parts='' list='' release=${kernel_suite%%-*} mirror file
  [ -n "$kernel_suite" ] || return 0
  eval "$(apt-config shell parts Dir::Etc::sourceparts/d list Dir::Etc::sourcelist/f)"
  [ ! -e "$parts$suite_source" ] || return 0
  # Already in the machine's own sources (with backports, as many have).
  cat "$list" "$parts"*.list "$parts"*.sources 2>/dev/null | grep -v '^[[:space:]]*#' |
    grep -qE "(^|[[:space:]])$kernel_suite([[:space:]]|\$)" && return 0
  [ "$(id -u)" -eq 0 ] || die "apt has no source of $kernel_suite, the suite of the $board board's kernel (run as root to add it)"
  # shellcheck disable=SC2016 # apt's format, not the shell's
  mirror=$(apt-get indextargets --format '$(REPO_URI)' "Codename: $release" 'Target-Of: deb' | head -1)
  [ -n "$mirror" ] || die "apt has no source of $release, whose mirror would serve $kernel_suite"
  file=$parts$suite_source
  say "adding $kernel_suite ($kernel_arch only) to apt's sources for the $board board's kernel ($file)"
  { printf '%s\n' "Types: deb" "URIs: $mirror" "Suites: $kernel_suite" "Components: main" \
    "Architectures: $kernel_arch" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" \
    >"$file.new" && mv "$file.new" "$file"; } || die "cannot write $file"
}

need_lists() {
  local one
  for one in $(printf '%s\n' "$kernel_arch" "$system_arch" | sort -u); do
    dpkg --print-foreign-architectures | grep -qx "$one" && continue
    [ "$(dpkg --print-architecture)" != "$one" ] || continue
    [ "$(id -u)" -eq 0 ] || die "dpkg has no $one architecture (run as root to add it)"
    say "adding the $one architecture to dpkg (dpkg --add-architecture $one)"
    dpkg --add-architecture "$one"
  done
  need_kernel_suite
  apt-cache show "$kernel_package:$kernel_arch" >/dev/null 2>&1 &&
    apt-cache show "busybox-static:$system_arch" >/dev/null 2>&1 && return 0
  [ "$(id -u)" -eq 0 ] || die "no $kernel_arch or $system_arch package lists (run as root: apt-get update)"
  say "fetching the package lists (apt-get update)"
  apt-get update -q >&2 || die "apt-get update failed"
}

version_of() {
  local version
  version=$(apt-cache show --no-all-versions "$1:$2" 2>/dev/null | sed -n 's/^Version: //p' | head -1)
  [ -n "$version" ] || die "Debian package $1:$2 not found in the package lists"
  echo "$version"
}

# The versioned kernel package that the kernel's meta-package stands for.
kernel_package_name() {
  local name
  name=$(apt-cache show --no-all-versions "$kernel_package:$kernel_arch" 2>/dev/null |
    sed -n 's/^Depends: \(linux-image-[^ ,]*\).*/\1/p' | head -1)
  [ -n "$name" ] || die "Debian package $kernel_package:$kernel_arch not found in the package lists"
  echo "$name"
}

# Downloaded to the work directory first, so that an interrupted download
# leaves no part of a file in $debs.
fetch() {
  local name=$1 version=$2 arch=$3 file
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

# Newer kernel packages compress the modules with xz.
module_bytes() {
  case $1 in
    *.xz) xz -dc "$1" ;;
    *) cat "$1" ;;
  esac
}

# The kernel modules that $1 needs, itself last; builtins are skipped.
module_closure() {
  local tree=$1 name=$2 file dep
  [[ " ${seen[*]-} " == *" $name "* ]] && return 0
  seen+=("$name")
  grep -q "/${name//[_-]/[_-]}\.ko$" "$tree/modules.builtin" && return 0
  file=$(find "$tree/kernel" -regex ".*/${name//[_-]/[_-]}\.ko\(\.xz\)?" | head -1)
  [ -n "$file" ] || die "kernel module $name not in the kernel package"
  for dep in $(module_bytes "$file" | tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '); do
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
  project_deb=$(ls build/board/setpoint-link_*_"$package_arch".deb 2>/dev/null | head -1 || true)
  if [ -z "$project_deb" ]; then
    say "building the project's package (tools/package.sh)"
    bash tools/package.sh
    # shellcheck disable=SC2012 # as above
    project_deb=$(ls build/board/setpoint-link_*_"$package_arch".deb 2>/dev/null | head -1 || true)
    [ -n "$project_deb" ] || die "tools/package.sh made no build/board/setpoint-link_*_$package_arch.deb"
  fi
fi
[ -f "$project_deb" ] || die "no such package: $project_deb"
[ "$(dpkg-deb -f "$project_deb" Architecture)" = "$package_arch" ] ||
  die "$project_deb is not for $package_arch, the architecture of the $board board"

# The versions the image was built from, unless asked to look again.
versions=
if [ "$refresh" != 1 ] && [ -s "$out/versions" ]; then
  versions=$(cat "$out/versions")
  read -r kernel kernel_version base_versions <<<"$versions"
  # Kept from an older form of the file, or from another list of packages.
  [ "$(for entry in $base_versions; do echo "${entry%%=*}"; done)" = "$(printf '%s\n' "${base_packages[@]}")" ] ||
    versions=
fi
if [ -z "$versions" ]; then
  need_lists
  kernel=$(kernel_package_name)
  kernel_version=$(version_of "$kernel" "$kernel_arch")
  base_versions=
  for package in "${base_packages[@]}"; do
    base_versions+=" $package=$(version_of "$package" "$system_arch")"
  done
  versions="$kernel $kernel_version${base_versions}"
  read -r kernel kernel_version base_versions <<<"$versions"
fi
say "Debian packages: $kernel $kernel_version ($kernel_arch), ${base_versions// /, } ($system_arch)"

# By what the package holds, not its bytes: every build stamps new dates.
key=$( {
  echo "$board $versions"
  echo "$record"
  dpkg-deb -f "$project_deb"
  dpkg-deb --ctrl-tarfile "$project_deb" | tar -xO ./md5sums
  sha256sum tools/board/build_image.sh tools/board/init tools/board/run-program | cut -d' ' -f1
} | sha256sum | cut -d' ' -f1)
if [ -f "$out/key" ] && [ "$(cat "$out/key")" = "$key" ] &&
  [ -s "$out/initramfs.cpio.gz" ] && [ -s "$out/vmlinuz" ] && { [ -z "$dtb" ] || [ -s "$out/board.dtb" ]; }; then
  say "up to date ($out; newer Debian packages: --refresh)"
  exit 0
fi

kernel_deb=$(fetch "$kernel" "$kernel_version" "$kernel_arch")
base_debs=()
for entry in $base_versions; do
  base_debs+=("$(fetch "${entry%%=*}" "${entry#*=}" "$system_arch")")
done

say "unpacking the kernel"
dpkg-deb -x "$kernel_deb" "$work/kernel"
tree=$(ls -d "$work"/kernel/lib/modules/*)
cp "$work"/kernel/boot/vmlinuz-* "$work/vmlinuz"
boot_files=("$work/vmlinuz")
if [ -n "$dtb" ]; then
  cp "$work"/kernel/usr/lib/linux-image-*/"$dtb" "$work/board.dtb" ||
    die "the kernel package has no $dtb"
  boot_files+=("$work/board.dtb")
fi
for edit in "${dtb_edits[@]}"; do
  # shellcheck disable=SC2086 # an edit is fdtput's words, DTB the tree
  fdtput ${edit//DTB/$work/board.dtb} || die "cannot set up $dtb for the board (fdtput $edit)"
done

say "making the root file system"
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$root"/{dev,proc,sys,tmp,etc,root} "$admin"/{info,updates,triggers}
for deb in "${base_debs[@]}"; do
  dpkg-deb -x "$deb" "$root"
  status_entry "$deb" >>"$admin/status"
  # dpkg names the list of a Multi-Arch: same package with its architecture.
  name=$(dpkg-deb -f "$deb" Package)
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] && name=$name:$system_arch
  dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print ($6 == "/" ? "/." : $6) }' |
    sed 's:/$::' >"$admin/info/$name.list"
done
# dpkg's own architecture first, then the package's when it is a foreign
# one (as "dpkg --add-architecture" adds it).
printf '%s\n' "$system_arch" "$package_arch" | uniq >"$admin/arch"

say "installing $(basename "$project_deb") with dpkg"
dpkg --root="$root" --admindir="$admin" --force-not-root --log=/dev/null -i "$project_deb" >&2 ||
  die "dpkg could not install $project_deb into the board's root"

modules=()
seen=()
for module in "${wanted_modules[@]}"; do
  module_closure "$tree" "$module"
done
mkdir -p "$root/lib/modules"
for module in "${modules[@]}"; do
  name=$(basename "${module%.xz}")
  module_bytes "$module" >"$root/lib/modules/$name" || die "cannot unpack the kernel module $module"
  echo "$name" >>"$root/lib/modules/load-order"
done
say "kernel modules: $(tr '\n' ' ' <"$root/lib/modules/load-order")"
install -m 0755 tools/board/init "$root/init"
install -m 0755 tools/board/run-program "$root/bin/run-program"
printf '%s' "$board_lines" >"$root/etc/board-lines"

say "packing the initramfs"
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) |
  gzip -1 >"$work/initramfs.cpio.gz"
echo "$versions" >"$work/versions"
rm -f "$out/board.dtb"
mv "${boot_files[@]}" "$work/initramfs.cpio.gz" "$work/versions" "$out/"
echo "$key" >"$out/key"
say "ready: $out ($(du -k "$out/initramfs.cpio.gz" | cut -f1) KiB initramfs)"
