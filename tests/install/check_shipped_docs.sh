#!/bin/sh
# What the packages ship beside the programs says what the programs do:
# - each manual page names every option its program's help lists;
# - the udev rule is the one docs/linux-serial.md asks users to write.
# Usage: check_shipped_docs.sh <bin dir> <source dir> <program>[,<help arguments>]...
set -eu
bin=$1 source=$2
shift 2
fail() { echo "FAIL: $*"; exit 1; }

for item in "$@"; do
    program=${item%%,*} args=""
    [ "$item" = "$program" ] || args=$(printf '%s' "${item#*,}" | tr ',' ' ')
    page=$source/packaging/man/$program.1
    [ -f "$page" ] || fail "no manual page for $program"
    # shellcheck disable=SC2086
    options=$("$bin/$program" $args 2>&1 | grep -o -E -- '--[a-z][a-z-]*' | sort -u || true)
    [ -n "$options" ] || fail "$program $args --help lists no option"
    text=$(sed 's/\\-/-/g' "$page")
    for option in $options; do
        printf '%s\n' "$text" | grep -q -F -e "$option" || fail "$page does not describe $option ($program $args)"
    done
    echo "ok: $program.1 describes $(echo $options)"
done

rule() { sed 's/^ *//' "$@" | grep -v '^#' | sed -e ':a' -e '/\\$/N; s/\\\n */ /; ta' | grep . ; }
documented=$(sed -n '/60-ravik-ftdi.rules`; otherwise/,/udevadm control/p' "$source/docs/linux-serial.md" | grep -E '^ {4,}[A-Z]|^ {6,}' | rule)
shipped=$(rule "$source/packaging/udev/60-ravik-ftdi.rules")
[ -n "$shipped" ] && [ "$documented" = "$shipped" ] ||
    fail "the shipped udev rule is not the documented one:
$shipped
documented:
$documented"
echo "ok: the udev rule is the documented one"
