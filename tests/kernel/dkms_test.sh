#!/bin/sh
# The DKMS package ravik-can-dkms as Debian sees it: lintian reports no
# error and no warning; it holds the module's sources (the bit-timing rule
# the library uses among them), dkms.conf, the examples and the scripts
# DKMS needs; packed again it is the same bytes; and, where the VM suite
# fetched the build files of its kernel (BUILD/kernel/headers), the sources
# as installed build there, as DKMS builds them.
# Usage: dkms_test.sh <build dir> <source dir> <version>
set -eu
build=$1 source=$2 version=$3
scratch=${TMPDIR:?}/dkms
rm -rf "$scratch"
mkdir -p "$scratch/a" "$scratch/b"
fail() { echo "FAIL: $*"; exit 1; }
maintainer="RAVIK host software <host-software@ravik.example>"
deb=$(sh "$source/kernel/dkms/build-deb.sh" "$source" "$scratch/a" "$version" "$maintainer")
[ "$(dpkg-deb -f "$deb" Package)" = ravik-can-dkms ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = all ] || fail "architecture"
dpkg-deb -f "$deb" Depends | grep -q dkms || fail "no dependency on dkms"
command -v lintian >/dev/null || fail "lintian not found (scripts/install-deps.sh installs it)"
lintian --tag-display-limit 0 --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 || { cat "$scratch/lintian.log"; fail lintian; }
echo "ok: lintian"

dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"
tree=$scratch/root/usr/src/ravik-can-$version
for f in can_ravik.c Kbuild bit_timing_rule.h dkms.conf; do [ -f "$tree/$f" ] || fail "no $f in /usr/src/ravik-can-$version"; done
cmp -s "$tree/bit_timing_rule.h" "$source/can_library/bit_timing_rule.h" || fail "the bit-timing rule is not the library's"
grep -q "^PACKAGE_VERSION=\"$version\"$" "$tree/dkms.conf" || fail "dkms.conf's version"
grep -q '^BUILT_MODULE_NAME\[0\]="can_ravik"$' "$tree/dkms.conf" || fail "dkms.conf's module"
for f in 91-ravik-can-attach.rules.example ravik-can-attach@.service; do
    [ -f "$scratch/root/usr/share/doc/ravik-can-dkms/examples/$f" ] || fail "no example $f"
done
grep -q "common.postinst ravik-can \"$version\"" "$scratch/control/postinst" || fail "postinst does not add the module to DKMS"
grep -q "dkms remove -m ravik-can -v \"$version\" --all" "$scratch/control/prerm" || fail "prerm does not remove it"
for f in "$tree"/can_ravik.c "$tree"/Kbuild "$tree"/bit_timing_rule.h "$tree"/dkms.conf; do
    grep -q "SPDX-License-Identifier: GPL-2.0-only OR BSD-3-Clause" "$f" || fail "$(basename "$f") carries no SPDX line"
done
echo "ok: sources, dkms.conf, examples, scripts"

sleep 1 # other file times: the package must not change
again=$(sh "$source/kernel/dkms/build-deb.sh" "$source" "$scratch/b" "$version" "$maintainer")
cmp -s "$deb" "$again" || fail "packed again, the package differs"
echo "ok: the same bytes when packed again"

kdir=$(ls -d "$build"/kernel/headers/*/usr/src/linux-headers-*-amd64 2>/dev/null | head -n 1)
if [ -n "$kdir" ]; then
    cp -r "$tree" "$scratch/dkms-build"
    make -s -C "$kdir" M="$scratch/dkms-build" modules >"$scratch/make.log" 2>&1 || { cat "$scratch/make.log"; fail "the packaged sources do not build"; }
    [ -f "$scratch/dkms-build/can_ravik.ko" ] || fail "no can_ravik.ko"
    echo "ok: the packaged sources build against $(basename "$kdir")"
else
    echo "the VM kernel's build files are not here (tests/vm/run.sh fetches them): the packaged sources were not built"
fi
rm -rf "$scratch"
