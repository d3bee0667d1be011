#!/bin/sh
# deb-member-modes.sh <package.deb>...: gives each member of the packages'
# ar archives the mode 100644, as dpkg-deb writes them. CPack takes the modes
# from its temporary files, which follow the umask, so the same files would
# otherwise make different packages under different umasks.
set -eu
for deb in "$@"; do
    [ "$(head -c 8 "$deb")" = "!<arch>" ] || { echo "$deb: not an ar archive" >&2; exit 1; }
    size=$(wc -c <"$deb")
    offset=8
    while [ "$offset" -lt "$size" ]; do
        # A member's header: name 16, time 12, owner 6, group 6, mode 8, size 10, end 2.
        printf '%-8s' 100644 | dd of="$deb" bs=1 seek=$((offset + 40)) count=8 conv=notrunc 2>/dev/null
        length=$(dd if="$deb" bs=1 skip=$((offset + 48)) count=10 2>/dev/null | tr -d ' ')
        offset=$((offset + 60 + length + length % 2))
    done
done
