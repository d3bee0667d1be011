#!/bin/sh
# cmake --install into a scratch prefix, under umask 077, then everything
# from there alone: nothing lands outside the prefix; folders 0755; every
# binary stripped and free of build paths; the systemd unit runs the
# prefix's programs; libRAVDLL.so.1 is the SONAME;
# ravdll.pc names the prefix itself; with the
# development link removed (a user's install) ravik-can, a python-can
# session and Qt's canbusutil (QT_PLUGIN_PATH into the prefix) find
# RAVDLL in the prefix by themselves.
# Usage: check_prefix.sh <build dir> <source dir> <scratch dir> [<Qt plugin dir in the prefix> [canbusutil]]
set -eu
build=$1 source=$2 scratch=$3 qt_plugins=${4:-} canbusutil=${5:-}
. "$source/tests/install/sessions.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

(umask 077 && cmake --install "$build" --prefix "$prefix") >"$scratch/install.log"
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$scratch/install.log" | grep -v -F "$prefix/" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
if [ -n "$qt_plugins" ]; then
    plugin=$prefix/$qt_plugins/canbus/libqtravikcanbus.so
    [ -f "$plugin" ] || fail "the Qt plugin is not at $plugin"
fi
echo "ok: everything under the prefix"

lib=$(find "$prefix" -name libRAVDLL.so.1)
if [ -z "$lib" ] || [ ! -L "$(dirname "$lib")/libRAVDLL.so" ]; then
    fail "no libRAVDLL.so.1 with its libRAVDLL.so link"
fi
readelf -d "$lib" | grep -q 'SONAME.*\[libRAVDLL\.so\.1\]' || fail "SONAME of $lib is not libRAVDLL.so.1"
echo "ok: SONAME libRAVDLL.so.1"
check_no_build_paths "$prefix" binaries-too
check_stripped "$prefix"
check_modes "$prefix"
check_named_paths "$prefix" "$prefix"

libdir=$(dirname "$lib")
pc() { PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config "$@" ravdll | sed "s/ *$//"; }
[ "$(pc --cflags)" = "-I$prefix/include" ] || fail "ravdll.pc: --cflags gives $(pc --cflags)"
[ "$(pc --libs)" = "-L$libdir -lRAVDLL" ] || fail "ravdll.pc: --libs gives $(pc --libs)"
echo "ok: ravdll.pc names $prefix"

# A user's install: the run-time name only.
rm "$(dirname "$lib")/libRAVDLL.so"
unset RAVDLL_LIBRARY QT_PLUGIN_PATH PYTHONPATH || true
LD_LIBRARY_PATH=$build/sim
export LD_LIBRARY_PATH
check_programs "$prefix"

site=$prefix/lib/python3/dist-packages
expect "python-can session" "^looped back from $prefix/" env PYTHONPATH="$site" RAVIK_SIM_DEVICES=1 \
    "${RAVIK_PYTHON:-python3}" -c '
import can
from ravik_can import _library
with can.Bus(interface="ravik", channel=0, bitrate=500000, receive_own_messages=True) as bus:
    bus.send(can.Message(arbitration_id=0x123, data=[0x11, 0x22], is_extended_id=False))
    m = bus.recv(10)
    assert m is not None and m.arbitration_id == 0x123 and bytes(m.data) == b"\x11\x22", m
    # The receive hand-over library installed beside RAVDLL is the one in use.
    assert _library._State.receive is not None and type(bus._link.frames).__name__ == "HandOverFrames"
print("looped back from", _library._State.path)'

if [ -n "$qt_plugins" ] && [ -n "$canbusutil" ]; then
    QT_PLUGIN_PATH="$prefix/$qt_plugins"
    export QT_PLUGIN_PATH
    expect "canbusutil --list-plugins" "ravikcan" "$canbusutil" --list-plugins
    expect "canbusutil -d" "ravik0" env RAVIK_SIM_DEVICES=1 "$canbusutil" -d ravikcan
    # Listening goes on until stopped: a few frames of the simulated traffic, then the time-out.
    out=$(RAVIK_SIM_DEVICES=1 RAVIK_SIM_TRAFFIC=50 timeout 6 "$canbusutil" -l ravikcan ravik0 2>&1 || true)
    printf '%s\n' "$out" | grep -Eq "101 +\[8\] +01 00 00 00 FE FF FF FF" || { printf '%s\n' "$out"; fail "canbusutil -l got no frame"; }
    echo "ok: canbusutil -l"
else
    echo "canbusutil not found: its checks skipped"
fi
echo "installed tree passed"
