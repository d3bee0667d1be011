#!/usr/bin/env bash
# Builds and runs every test, as CI does, after installing what is missing:
# the whole suite in a normal build, then the virtual-machine suite on that
# build (the serial driver on the kernel's own FTDI driver), the suite under
# AddressSanitizer + UBSan, the threaded tests under ThreadSanitizer, a short
# libFuzzer run of the HEX decoder (clang), and the 32- and 64-bit Windows
# builds with their tests under Wine (scripts/test-windows.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
run() {
  local dir=$1; shift
  local label=$1; shift
  echo "== $dir"
  "$top/scripts/build.sh" "$top/$dir" "$@"
  (cd "$top/$dir" && ctest --output-on-failure -j "$jobs" $label)
}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
run build ""
echo "== the serial driver on the kernel's own FTDI driver, in a virtual machine"
"$top/tests/vm/run.sh" "$top/build"
run build-asan "" -DRAVIK_ASAN=ON
run build-tsan "-L threaded" -DRAVIK_TSAN=ON
echo "== fuzzing the HEX decoder briefly"
cmake -S "$top/tests/loader/fuzz" -B "$top/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$top/build-fuzz" -j "$jobs"
mkdir -p "$top/build-fuzz/corpus"
"$top/build-fuzz/hex_fuzz" -max_total_time=30 -dict="$top/tests/loader/fuzz/hex.dict" \
  "$top/build-fuzz/corpus" "$top/tests/loader/fuzz/corpus" 2>&1 | tail -3
echo "== Windows builds under Wine"
"$top/scripts/test-windows.sh"
echo "All tests passed."
