# Shared by the install tests (sourced after setting $build and $source,
# the build and source trees): checks of an installed tree, with the
# programs run as a user runs them against the simulated interface
# ($build/sim, the only folder on LD_LIBRARY_PATH).
# shellcheck shell=sh disable=SC2154

fail() { echo "FAIL: $*"; exit 1; }

# expect <what> <pattern> <command...>: the command exits 0 and its output
# (stdout and stderr) matches the extended regular expression.
expect() {
    what=$1 pattern=$2; shift 2
    if ! out=$("$@" 2>&1); then
        printf '%s\n' "$out"; fail "$what: exit status not 0: $*"
    fi
    printf '%s\n' "$out" | grep -Eq -- "$pattern" || { printf '%s\n' "$out"; fail "$what: no match for $pattern"; }
    echo "ok: $what"
}

# ravik-flash and ravik-can from <prefix>/bin, RAVDLL found from there alone.
check_programs() {
    root=$1
    expect "ravik-flash --info" "bytes set: 400 of 32576" \
        env RAVIK_SIM_DEVICES=1 "$root/bin/ravik-flash" --info "$source/samples/ravik-demo.hex"
    expect "ravik-can list" "^0 +RAVIK" env RAVIK_SIM_DEVICES=1 "$root/bin/ravik-can" list
    expect "ravik-can dump" "ravik0 102 \[8\] 02 00 00 00 FD FF FF FF" \
        env RAVIK_SIM_DEVICES=1 RAVIK_SIM_TRAFFIC=50 "$root/bin/ravik-can" --bitrate 500000 dump --count 3 --timeout 20
}

# No file names the build or the source tree: the text files (CMake
# package, .pc, python), with a second argument the binaries too (stripped
# in packages and installs); and no RUNPATH leads into them. The installed
# tree itself may be named (the .pc file has its prefix), wherever it is.
# Tools that make symbols from file names write a path as _work_src_build.
check_no_build_paths() {
    root=$1 text=-I
    [ $# -lt 2 ] || text=""
    mangled=$(printf '%s' "$build" | tr -c 'A-Za-z0-9' _)
    found=""
    for f in $(grep -rl $text -F -e "$build" -e "$source" -e "$mangled" "$root" 2>/dev/null); do
        if LC_ALL=C sed "s|$root||g" "$f" | LC_ALL=C grep -a -q -F -e "$build" -e "$source" -e "$mangled"; then
            found="$found $f"
        fi
    done
    [ -z "$found" ] || fail "files name the build or source tree:$found"
    for f in $(find "$root" -type f -name '*.so*') $(find "$root" -type f -path '*/bin/*'); do
        if readelf -d "$f" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -q -F -e "$build" -e "$source"; then
            fail "$f has a RUNPATH into the build tree"
        fi
    done
    echo "ok: no build paths"
}

# Every ELF file under <root> is stripped: no symbol table, no debug information.
check_stripped() {
    root=$1
    for f in $(find "$root" -type f); do
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
        if readelf -S "$f" | grep -q -E '\.(symtab|debug_)'; then
            fail "$f is not stripped"
        fi
    done
    echo "ok: stripped"
}

# Folders 0755, and no file that anyone may write, whatever the umask was.
check_modes() {
    root=$1
    loose=$(find "$root" \( -type d ! -perm 0755 \) -o \( -type f -perm -o+w \))
    [ -z "$loose" ] || fail "modes not 0755 folders and files only their owner writes: $loose"
    echo "ok: modes"
}

# check_named_paths <tree> <prefix named>: the installed systemd units and
# udev rules under <tree> (installed for <prefix named>) name programs and
# folders of the project under that prefix that are in the tree; each unit
# runs one of them.
check_named_paths() {
    tree=$1 named=$2
    for f in $(find "$tree/lib/systemd" "$tree/lib/udev" -type f 2>/dev/null); do
        paths=$(grep -v '^ *#' "$f" | grep -o -E "$named/[A-Za-z0-9_./@+-]+" | sort -u)
        for path in $paths; do
            # The system's own programs (/usr/bin/kill) are named too.
            case $path in *ravik*) ;; *) [ ! -e "$path" ] || continue ;; esac
            [ -e "$tree${path#"$named"}" ] || fail "${f#"$tree"/} names $path, which is not installed"
        done
        case $f in
            *.service) grep -q -E "^ExecStart=-?$named/" "$f" || fail "${f#"$tree"/} runs nothing from $named" ;;
        esac
    done
    echo "ok: what the units and rules name is installed"
}
