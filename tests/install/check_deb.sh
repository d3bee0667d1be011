#!/bin/sh
# cpack -G DEB under umask 077, then the packages as Debian sees them:
# - the expected set, each with its metadata; the library and its -dev
#   package pull in no Qt;
# - lintian reports no error and no warning;
# - every file of a full install is in exactly one package; folders 0755,
#   binaries stripped, no build paths; the systemd units and udev rules
#   name what the packages hold;
# - packed again from files with other times under another umask, the
#   packages (umask 022) are the same bytes, their files dated at the last commit;
# - installed and purged with dpkg in a scratch root, after python has
#   imported the module there, nothing is left;
# - the programs run from the unpacked tree.
# Usage: check_deb.sh <build dir> <source dir> <scratch dir> <version> <package>...
# Exit status 77 (skipped) without dpkg-deb.
set -eu
build=$1 source=$2 scratch=$3 version=$4
shift 4
. "$source/tests/install/sessions.sh"
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

pack() {
    (umask "$2" && cd "$build" && cpack -G DEB -B "$1") >"$1.log" 2>&1 || { cat "$1.log"; fail "cpack -G DEB"; }
}
pack "$scratch/a" 077
deb() { echo "$scratch"/a/"$1"_*.deb; }

names=$(for d in "$scratch"/a/*.deb; do dpkg-deb -f "$d" Package; done | sort)
expected=$(printf '%s\n' "$@" | sort)
[ "$names" = "$expected" ] || fail "packages: $(echo $names), expected $(echo $expected)"
arch=$(dpkg --print-architecture)
for name in "$@"; do
    want=$arch
    case $name in python3-*) want=all ;; esac
    for field in "Version=$version" "Architecture=$want" "Source=ravik"; do
        [ "$(dpkg-deb -f "$(deb "$name")" "${field%%=*}")" = "${field#*=}" ] || fail "$name: not $field"
    done
done
for name in libravdll1 libravdll-dev; do
    depends=$(dpkg-deb -f "$(deb $name)" Depends)
    case $depends in *qt*) fail "$name depends on Qt: $depends" ;; esac
done
printf '%s\n' "$(dpkg-deb -f "$(deb ravik-tools)" Depends)" | grep -q "libravdll1 (= $version)" || fail "ravik-tools does not depend on libravdll1"
echo "ok: packages $(echo $names)"

command -v lintian >/dev/null || fail "lintian not found (scripts/install-deps.sh installs it)"
if ! lintian --tag-display-limit 0 --fail-on error,warning "$scratch"/a/*.deb >"$scratch/lintian.log" 2>&1; then
    cat "$scratch/lintian.log"; fail "lintian"
fi
echo "ok: lintian"

# Each file of the install in one package; the packages' own documents aside.
(umask 000 && DESTDIR=$scratch/full cmake --install "$build" --prefix /usr) >/dev/null
(cd "$scratch/full" && find . ! -type d | sort) >"$scratch/installed"
for d in "$scratch"/a/*.deb; do
    dpkg-deb -c "$d" | awk '$1 !~ /^d/ {print $6}' | grep -v -E '^\./usr/share/doc/[^/]+/(copyright|changelog\.gz)$'
done | sort >"$scratch/packaged"
if ! cmp -s "$scratch/installed" "$scratch/packaged"; then
    diff "$scratch/installed" "$scratch/packaged" || true
    fail "the packages do not hold each installed file once"
fi
loose=$(for d in "$scratch"/a/*.deb; do dpkg-deb -c "$d" | awk '($1 ~ /^d/ && $1 != "drwxr-xr-x") || $1 ~ /^-.......w/'; done)
[ -z "$loose" ] || fail "modes in the packages: $loose"
root=$scratch/root
for d in "$scratch"/a/*.deb; do dpkg-deb -x "$d" "$root"; done
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "files outside /usr: $outside"
[ -z "$(find "$root" -name 'libftd2xx*' ! -path '*/ravik/serial/*')" ] || fail "a driver outside lib/ravik/serial"
check_no_build_paths "$root" binaries-too
check_stripped "$root"
check_named_paths "$root/usr" /usr
echo "ok: files"

# Other file times and another umask, the same packages.
find "$build/packaging" -type f -exec touch {} +
pack "$scratch/b" 022
for d in "$scratch"/a/*.deb; do
    cmp -s "$d" "$scratch/b/${d##*/}" || fail "${d##*/} differs when packed again"
done
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct)}
stamp=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
for d in "$scratch"/a/*.deb; do
    other=$(dpkg-deb --fsys-tarfile "$d" | TZ=UTC tar -tv --full-time | grep -v -F " $stamp " || true)
    [ -z "$other" ] || fail "${d##*/}: files not dated at the last commit ($stamp): $other"
done
echo "ok: reproducible, dated $stamp"

# Installed, used and purged in a root of its own: nothing stays.
purge_leaves_nothing() {
    dpkg_root=$scratch/dpkg-root
    mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
    : >"$dpkg_root/var/lib/dpkg/status"
    in_root() {
        dpkg --root="$dpkg_root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
            >>"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg $*"; }
    }
    in_root -i "$scratch"/a/*.deb
    env -u PYTHONDONTWRITEBYTECODE PYTHONPATH="$dpkg_root/usr/lib/python3/dist-packages" \
        "${RAVIK_PYTHON:-python3}" -c 'import ravik_can.bus'
    [ -d "$dpkg_root/usr/lib/python3/dist-packages/ravik_can/__pycache__" ] || fail "python wrote no byte code"
    in_root --purge "$@"
    left=$(cd "$dpkg_root" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path ./var/lib/dpkg ! -path './var/lib/dpkg/*')
    [ -z "$left" ] || fail "left after purging: $left"
    echo "ok: purged, nothing left"
}
if [ "$(id -u)" -eq 0 ]; then
    purge_leaves_nothing "$@"
else
    echo "not root: dpkg cannot install the packages' files as root's; install and purge not tried"
fi

LD_LIBRARY_PATH=$build/sim
export LD_LIBRARY_PATH
unset RAVDLL_LIBRARY || true
check_programs "$root/usr"
echo "Debian packages passed"
