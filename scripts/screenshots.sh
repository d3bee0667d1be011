#!/usr/bin/env bash
# Remakes docs/loader-idle.png and docs/loader-transfer.png: the real loader
# window under Xvfb, against the simulated interface, idle and mid-transfer.
# Usage: scripts/screenshots.sh [BUILD_DIR]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cmake -S "$top" -B "$build" -DRAVIK_BUILD_GUI=ON -DRAVIK_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target window_shot ravik_sim_driver >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A firmware image of pseudo-random bytes over the whole program memory.
python3 - "$work/firmware.hex" <<'PY'
import random, sys
random.seed(7)
with open(sys.argv[1], "w") as out:
    for address in range(0, 0x7F40, 16):
        data = bytes(random.randrange(256) for _ in range(16))
        record = bytes([16, address >> 8, address & 0xFF, 0]) + data
        out.write(":%s%02X\n" % (record.hex().upper(), -sum(record) & 0xFF))
    out.write(":00000001FF\n")
PY

# Slow enough link (about 7 s for the image) to catch the transfer midway.
export LD_LIBRARY_PATH="$build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export RAVIK_SIM_DEVICES=1 RAVIK_SIM_BAUD=50000
export QT_QPA_PLATFORM=xcb
unset RAVIK_SIM_FAULT RAVIK_SIM_LATENCY RAVIK_SIM_TRAFFIC
mkdir -p "$top/docs"
xvfb-run -a -s "-screen 0 640x480x24 -dpi 96" \
    "$build/tests/window_shot" "$top/docs/loader-idle.png" "$top/docs/loader-transfer.png" "$work/firmware.hex"
echo "Wrote $top/docs/loader-idle.png and $top/docs/loader-transfer.png"
