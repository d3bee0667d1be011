#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only OR BSD-3-Clause
# build-deb.sh SOURCE_DIR OUT_DIR VERSION MAINTAINER: the Debian package
# ravik-can-dkms, the module's sources for DKMS under
# /usr/src/ravik-can-VERSION, made with dpkg-deb from the project's own
# files (kernel/can_ravik, the bit-timing rule, kernel/dkms). The files
# carry the time of the last commit (or SOURCE_DATE_EPOCH), so that the same
# commit gives the same bytes. Prints the package's path.
set -eu
src=$1 out=$2 version=$3 maintainer=$4
root=$out/ravik-can-dkms.root
rm -rf "$root"
umask 022
tree=$root/usr/src/ravik-can-$version
doc=$root/usr/share/doc/ravik-can-dkms
mkdir -p "$tree" "$doc/examples" "$root/DEBIAN"
for f in kernel/can_ravik/can_ravik.c kernel/can_ravik/Kbuild can_library/bit_timing_rule.h; do
    install -m 0644 "$src/$f" "$tree/"
done
sed "s/@VERSION@/$version/g" "$src/kernel/dkms/dkms.conf.in" >"$tree/dkms.conf"
install -m 0644 "$src/kernel/dkms/copyright" "$doc/copyright"
gzip -9n -c "$src/packaging/debian/changelog" >"$doc/changelog.gz"
install -m 0644 "$src/kernel/91-ravik-can-attach.rules.example" "$src/kernel/ravik-can-attach@.service" "$doc/examples/"
for script in postinst prerm; do
    sed "s/@VERSION@/$version/g" "$src/kernel/dkms/$script" >"$root/DEBIAN/$script"
    chmod 0755 "$root/DEBIAN/$script"
done
size=$(du -k -s --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/g" -e "s/@MAINTAINER@/$maintainer/" -e "s/@SIZE@/$size/" \
    "$src/kernel/dkms/control.in" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
when=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)}
find "$root" -exec touch -h -d "@$when" {} +
deb=$out/ravik-can-dkms_${version}_all.deb
SOURCE_DATE_EPOCH=$when dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
rm -rf "$root"
echo "$deb"
