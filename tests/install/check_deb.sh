#!/bin/sh
# cpack -G DEB, then the package as dpkg sees it: its metadata (name,
# version, architecture, declared dependencies), its files (under /usr,
# no build paths), and its programs run from the unpacked tree.
# Usage: check_deb.sh <build dir> <source dir> <scratch dir> <version> [package it must depend on...]
# Exit status 77 (skipped) without dpkg-deb.
set -eu
build=$1 source=$2 scratch=$3 version=$4
shift 4
. "$source/tests/install/sessions.sh"
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$scratch"/cpack/ravik_*.deb)
info=$(dpkg-deb --info "$deb")
printf '%s\n' "$info"
for field in "Package: ravik" "Version: $version" "Architecture: $(dpkg --print-architecture)" \
        "Maintainer: ." "Description: ." "Depends: (.*, )?libc6 " "Depends: (.*, )?libstdc\+\+6 "; do
    printf '%s\n' "$info" | grep -Eq "^ $field" || fail "dpkg-deb --info: no \"$field\""
done
for package in "$@"; do
    printf '%s\n' "$info" | grep -Eq "^ Depends: (.*, )?$package " || fail "dpkg-deb --info: no dependency on $package"
done
echo "ok: metadata"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "files outside /usr: $outside"
[ -f "$root/usr/lib/libRAVDLL.so.1" ] || [ -n "$(find "$root/usr/lib" -name libRAVDLL.so.1)" ] || fail "no libRAVDLL.so.1"
[ -n "$(find "$root/usr/lib" -path '*/qt6/plugins/canbus/libqtravikcanbus.so')" ] || fail "no Qt plugin"
[ -z "$(find "$root" -name 'libftd2xx*' ! -path '*/ravik/serial/*')" ] || fail "a driver outside lib/ravik/serial"
check_no_build_paths "$root" binaries-too

LD_LIBRARY_PATH=$build/sim
export LD_LIBRARY_PATH
unset RAVDLL_LIBRARY || true
check_programs "$root/usr"
echo "Debian package passed"
