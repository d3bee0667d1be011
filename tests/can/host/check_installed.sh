#!/bin/sh
# Installs RAVDLL into a scratch prefix, checks its export list, builds the C
# host program against it with find_package and with pkg-config, runs both.
# Usage: check_installed.sh <build dir> <source dir of the host> <scratch dir>
set -eu
build=$1 host=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
for component in RAVDLL Development; do # the library; what building against it takes
    cmake --install "$build" --prefix "$prefix" --component $component >/dev/null
done
lib=$(find "$prefix" -name 'libRAVDLL.so*' | head -n 1)
[ -n "$lib" ] || { echo "libRAVDLL.so not installed"; exit 1; }

exports=$(nm -D --defined-only "$lib" | awk '$2 == "T" || $2 == "D" || $2 == "B" || $2 == "W" || $2 == "V" {print $3}' | sort)
expected=$(printf '%s\n' Construct_Commdev Get_name_device Get_number_connected_device Register_error_event \
    Register_resive_event Select_line Send_CAN Set_BR Set_line_status Start_Commdev Stop_Commdev \
    Ravdll_list_interfaces Ravdll_get_interface Ravdll_choose_interface Ravdll_open_link Ravdll_close_link \
    Ravdll_send_frame Ravdll_set_bit_rate Ravdll_select_line Ravdll_set_line_status Ravdll_wait_sent \
    Ravdll_status_text | sort)
others=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v -x -F "$expected" || true)
if [ "$exports" != "$expected" ] || [ -n "$others" ]; then
    echo "unexpected export list:"; nm -D --defined-only "$lib"; exit 1
fi

cmake -S "$host" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/cmake" >/dev/null

libdir=$(dirname "$lib")
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
cc -std=c99 -Wall -Wextra -Werror -o "$scratch/host_pkgconfig" "$host/host.c" $(pkg-config --cflags --libs ravdll)

LD_LIBRARY_PATH=$libdir:${LD_LIBRARY_PATH:-}
export LD_LIBRARY_PATH
"$scratch/cmake/host_cmake"
"$scratch/host_pkgconfig"
