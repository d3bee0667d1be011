#!/usr/bin/env bash
# The Windows programs under Wine against their Linux builds: the whole
# image flashed by ravik-flash.exe and by the Linux ravik-flash, at 500000
# baud with the simulated chip at its 16 ms default (median of 5 runs each;
# the programs' own "written in" time), then the loader window's figures
# (window_bench.exe).
# Usage: bench/wine_bench.sh [LINUX-BUILD [WINDOWS-BUILD...]]
#   defaults: build, and whichever of build-win32 and build-win64 exist
#   (made by scripts/build.sh and scripts/test-windows.sh).
# Prints each figure beside its target; exits 1 when a run fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
linux=${1:-$top/build}
shift || true
windows=("$@")
if [ ${#windows[@]} -eq 0 ]; then
  for dir in "$top/build-win32" "$top/build-win64"; do [ -d "$dir/bin" ] && windows+=("$dir"); done
fi
if [ ! -x "$linux/bin/ravik-flash" ] || [ ${#windows[@]} -eq 0 ]; then
  echo "wine_bench: needs a Linux build ($linux) and a Windows build" >&2
  exit 2
fi
sample=$top/samples/ravik-demo.hex
runs=5
ratio_target=1.2

. "$top/scripts/wine-prefix.sh" # as scripts/test-windows.sh runs Wine

# The same interface for both: the simulator's variables of the caller's shell unset.
for v in $(env | sed -n 's/^\(RAVIK_SIM_[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
unset RAVIK_TIMER_GRANULARITY_US
export RAVIK_SIM_DEVICES=1 RAVIK_SIM_BAUD=500000

# Median of the runs' "written in S s"; a failed run fails the bench.
flash_median() {
  local times=()
  for _ in $(seq $runs); do
    local out
    out=$("$@" "$sample" 2>&1 | tr -d '\r') || { echo "wine_bench: $* failed:" >&2; echo "$out" >&2; return 1; }
    times+=("$(sed -n 's/^Done: .* written in \([0-9.]*\) s$/\1/p' <<<"$out")")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

echo "Whole image (509 blocks) by ravik-flash at 500000 baud, chip at its 16 ms default, median of $runs runs"
echo
base=$(LD_LIBRARY_PATH=$linux/sim flash_median "$linux/bin/ravik-flash")
printf '%-40s %6s s\n' "Linux ravik-flash" "$base"
failed=0
for dir in "${windows[@]}"; do
  name=$(basename "$dir")
  t=$(flash_median wine "$dir/bin/ravik-flash.exe")
  ratio=$(awk -v a="$t" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
  printf '%-40s %6s s  %s x Linux (target <= %s)\n' "Wine ravik-flash.exe ($name)" "$t" "$ratio" "$ratio_target"
done
for dir in "${windows[@]}"; do
  echo
  echo "== $(basename "$dir")"
  wine "$dir/bin/window_bench.exe" "$sample" | tr -d '\r' || failed=1
done
exit $failed
