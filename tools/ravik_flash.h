// ravik-flash: the loader without its window. Reads a HEX file, opens the
// interfaces named, and flashes each (Flash_interface) on a thread of its
// own, showing their progress as text or JSON lines.
//
// Errors: Flash_main prints its messages to the environment's streams and
// returns one of the exit statuses of tools/exit_codes.h (Flash_exit).
#pragma once

#include "transfer.h"
#include "exit_codes.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace ravik::tools {

// Where the flasher prints and how it keeps time. The program uses the
// defaults; tests shorten the times.
struct Flash_env {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool terminal = false;                        // progress bar instead of lines
    std::chrono::microseconds tick_period {5000}; // the ticker's period: the greeting's time-out
    int (*ticks_per_period)(const ravik::loader::Transfer_progress&) = nullptr; // ticks per period (null: 1)
    std::chrono::milliseconds start_delay {1000}; // from opening to the transfer
    bool catch_signals = false; // the program's stop signals stop the transfers (tests run in-process)
};

int Flash_main(int argc, char** argv, const Flash_env& env);

// CRC-32 (IEEE, as zip and PNG use it) of the image window, for --info.
uint32_t Image_crc32(const uint8_t* bytes, size_t count);

} // namespace ravik::tools
