#!/usr/bin/env bash
# The main job on the simulated interface: installs what is missing, builds,
# then shows the simulated interfaces.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build"
export LD_LIBRARY_PATH="$top/build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export RAVIK_SIM_DEVICES=${RAVIK_SIM_DEVICES:-2}
"$top/build/bin/ravik-devices"
