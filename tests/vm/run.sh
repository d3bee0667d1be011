#!/usr/bin/env bash
# run.sh [BUILD_DIR] [--faults [NAME...] | suite options]: the serial driver
# and the kernel module can_ravik on the real Linux FTDI driver, in a virtual
# machine (see README.md). The module is built first, against the headers of
# the guest's kernel; where they cannot be had its checks are skipped with a
# message (in CI that fails).
# BUILD_DIR (default build) is a normal build of the project; the run's files
# go to BUILD_DIR/vm. Where QEMU cannot be installed it skips with a message,
# except in CI (CI=true), where that fails: CI's machines must run it.
# RAVIK_VM_QEMU names another QEMU program (default qemu-system-x86_64).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$top/build}")
[ $# -gt 0 ] && shift
export RAVIK_VM_QEMU=${RAVIK_VM_QEMU:-qemu-system-x86_64}
if ! "$top/scripts/install-deps.sh" "$top/scripts/packages-vm.txt" || ! command -v "$RAVIK_VM_QEMU" >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "vm: FAILED: QEMU (qemu-system-x86) cannot be installed, and CI must run the suite" >&2
    exit 1
  fi
  echo "vm: skipped: QEMU (qemu-system-x86) cannot be installed on this machine"
  exit 0
fi
for program in ravik-sim ravik-devices ravik-flash ravik-can; do
  [ -x "$build/bin/$program" ] || { echo "vm: $build/bin/$program is missing: build the project first" >&2; exit 1; }
done
[ -f "$build/serial/libftd2xx.so" ] || { echo "vm: $build/serial/libftd2xx.so is missing" >&2; exit 1; }
case "$build" in *,*) echo "vm: QEMU cannot take a build folder with a comma: $build" >&2; exit 1 ;; esac
if [ "${1:-}" = --faults ]; then
  shift
  exec /usr/bin/python3 "$top/tests/vm/faults.py" "$build" "$@"
fi
exec /usr/bin/python3 "$top/tests/vm/vm_suite.py" "$build" "$@"
