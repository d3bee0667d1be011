#!/bin/sh
# Every ELF file in the build tree: each RPATH or RUNPATH entry is an
# absolute folder or starts with $ORIGIN. An empty or relative entry is
# taken from the current folder, so a library planted there would be loaded.
# Usage: check_runpath.sh <build dir>
set -eu
build=$1
bad="" checked=0
for f in $(find "$build" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) 2>/dev/null); do
    [ "$(head -c 4 "$f" 2>/dev/null | od -An -c | tr -d ' ')" = "177ELF" ] || continue
    checked=$((checked + 1))
    paths=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || continue
    # An entry per line; a leading, trailing or doubled colon is an empty entry.
    for entry in $(printf '%s\n' "$paths" | sed 's/^/:/; s/$/:/; s/::/:<empty>:/g; s/::/:<empty>:/g' | tr ':' '\n'); do
        case $entry in
            /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
            *) bad="$bad
$f: $paths" ; break ;;
        esac
    done
done
[ "$checked" -gt 0 ] || { echo "FAIL: no ELF file found in $build"; exit 1; }
if [ -n "$bad" ]; then
    echo "FAIL: empty or relative RUNPATH entries:$bad"
    exit 1
fi
echo "ok: $checked ELF files, every RUNPATH entry absolute or \$ORIGIN-based"
