#!/usr/bin/env bash
# Cross-builds the Windows programs and libraries, 32- and 64-bit, with mingw-w64 and
# runs their tests under Wine against the simulated ftd2xx.dll; leaves the
# release zips in build-win32/ and build-win64/.
# Sets up what it needs on a fresh Debian 12 machine (as root or with sudo).
# Usage: scripts/test-windows.sh [--screenshot] [extra cmake options...]
#   --screenshot  also remakes docs/loader-win32.png (the native loader window
#                 under Wine in Xvfb)
# RAVIK_WINDOWS_ARCHES="32 64" (default) chooses the architectures.
set -euo pipefail
shot=0
if [ "${1:-}" = "--screenshot" ]; then shot=1; shift; fi
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Cross compilers (posix threads), Wine for both architectures, GoogleTest's
# sources; Wine's own fonts (caption buttons, metrics close to the Windows
# fonts) and Xvfb for the picture.
wanted=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 googletest cmake clang llvm lld)
[ $shot -eq 0 ] || wanted+=(fonts-wine fonts-liberation xvfb xauth)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  # wine32:i386 upgrades the amd64 libraries it shares to matching versions.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

. "$top/scripts/wine-prefix.sh"
wine cmd /c exit 0

# Tests that need Linux host programs or a POSIX shell: srec_cat, the Python
# interpreter, the CLI tests (their Windows counterparts are windows_*).
exclude='^python_'

for arch in ${RAVIK_WINDOWS_ARCHES:-32 64}; do
  dir=$top/build-win$arch
  toolchain=$top/cmake/toolchain-mingw$arch.cmake
  echo "== $dir"
  if [ ! -f "$dir/googletest-install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$dir/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir/googletest-install" >/dev/null
    cmake --build "$dir/googletest" -j "$jobs" >/dev/null
    cmake --install "$dir/googletest" >/dev/null
  fi
  cmake -S "$top" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$dir/googletest-install" -DRAVIK_BUILD_GUI=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -E "$exclude")
  (cd "$dir" && cpack -G ZIP >/dev/null && echo "Package: $(ls "$dir"/ravik-*-win$arch.zip)")
done
if [ $shot -eq 1 ]; then
  # Its own prefix with the X11 driver; the virtual desktop draws the frame.
  (
    export WINEPREFIX=$top/build-win32/wineprefix-shot
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i
    cd "$top/build-win32/tests"
    RAVIK_SIM_DEVICES=1 xvfb-run -a -s "-screen 0 800x600x24 -dpi 96" sh -c \
      'wineserver -p 5; wine explorer /desktop=shot,640x400 form_shot.exe "$0"; status=$?; wineserver -k; exit $status' \
      "$top/docs/loader-win32.png"
  )
  echo "Wrote $top/docs/loader-win32.png"
fi
echo "Windows builds and their tests passed."
