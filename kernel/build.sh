#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-3-Clause
# build.sh BUILD_DIR [SOURCE_DIR OUT_DIR]: builds can_ravik.ko for the kernel the VM suite boots
# (the package linux-image-amd64 depends on), as an ordinary user: the
# kernel's build files (the packages linux-headers-amd64 names, its common
# headers and linux-kbuild) are downloaded with apt-get and unpacked into
# BUILD_DIR/kernel/headers, not installed. The module is built from a copy of
# its sources (kernel/can_ravik, or SOURCE_DIR) in BUILD_DIR/kernel/can_ravik
# (or OUT_DIR). Prints the module's path.
# Exit 0 built, 1 build failed, 2 the build files cannot be had.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:?usage: build.sh BUILD_DIR}")
out=$build/kernel
headers_pkg() {
  apt-cache depends linux-headers-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-headers-[^ ]*\)$/\1/p' | head -n 1
}
pkg=$(headers_pkg)
if [ -z "$pkg" ]; then
  apt-get update -q >/dev/null 2>&1 || true
  pkg=$(headers_pkg)
fi
[ -n "$pkg" ] || { echo "kernel: no package list names linux-headers-amd64's headers" >&2; exit 2; }
version=${pkg#linux-headers-}
root=$out/headers/$version
kdir=$root/usr/src/linux-headers-$version
if [ ! -f "$root/stamp" ]; then
  rm -rf "$out/headers"
  mkdir -p "$root/debs"
  needs=$(apt-cache depends "$pkg" | sed -n 's/^ *Depends: \(linux-\(headers\|kbuild\)-[^ ]*\)$/\1/p')
  # shellcheck disable=SC2086
  if ! (cd "$root/debs" && apt-get download -q "$pkg" $needs >/dev/null 2>&1); then
    echo "kernel: cannot download $pkg and $(echo $needs)" >&2
    rm -rf "$out/headers"
    exit 2
  fi
  for deb in "$root"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
  rm -rf "$root/debs"
  # The arch headers include the common ones by their installed path.
  sed -i "s#^include /usr/src/#include $root/usr/src/#" "$kdir/Makefile"
  touch "$root/stamp"
fi
from=${2:-$top/kernel/can_ravik}
src=${3:-$out/can_ravik}
rm -rf "$src"
mkdir -p "$src"
cp "$from/can_ravik.c" "$from/Kbuild" "$top/can_library/bit_timing_rule.h" "$src/"
if ! make -s -C "$kdir" M="$src" modules >"$src/build.log" 2>&1; then
  cat "$src/build.log" >&2
  echo "kernel: can_ravik did not build against $pkg" >&2
  exit 1
fi
if ! grep -aq "vermagic=$version " "$src/can_ravik.ko"; then
  echo "kernel: can_ravik.ko does not carry the vermagic of $version" >&2
  exit 1
fi
echo "$src/can_ravik.ko"
