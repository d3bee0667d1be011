#!/usr/bin/env bash
# A first session on the simulated interface: installs what is missing,
# builds, flashes the bundled sample firmware, then runs a short CAN session.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build"
bin="$top/build/bin"
export LD_LIBRARY_PATH="$top/build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export RAVIK_SIM_FLASH=${RAVIK_SIM_FLASH:-$top/build/sim-flash}
mkdir -p "$RAVIK_SIM_FLASH"

echo "== The firmware image"
"$bin/ravik-flash" --info "$top/samples/ravik-demo.hex"
echo
echo "== Flashing it into the simulated interface (500000 baud wire model)"
RAVIK_SIM_BAUD=500000 "$bin/ravik-flash" "$top/samples/ravik-demo.hex"
echo "Simulated program memory: $RAVIK_SIM_FLASH/flash-0.bin"
echo
echo "== A CAN session: list, start, 500 kbit/s, three frames and their loopback (-v shows what came back)"
"$bin/ravik-can" list
"$bin/ravik-can" --bitrate 500000 -v send 123#1122 12345678#R 7FF#0102030405060708
