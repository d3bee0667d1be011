#!/usr/bin/env bash
# run.sh [BUILD_DIR] [--faults [NAME...] | suite options]: the serial driver
# on the real Linux FTDI driver, in a virtual machine (see README.md).
# BUILD_DIR (default build) is a normal build of the project; the run's files
# go to BUILD_DIR/vm. Skips, with a message, where QEMU cannot be installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$top/build}")
[ $# -gt 0 ] && shift
if ! "$top/scripts/install-deps.sh" "$top/scripts/packages-vm.txt" || ! command -v qemu-system-x86_64 >/dev/null; then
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
