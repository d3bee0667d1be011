// The programs' exit codes, and the time ravik-can and its server give the
// interface to answer. Every program ends a bad command line with Exit_usage.
#pragma once

#include <chrono>

namespace ravik::tools {

// ravik-can and ravik-can serve; ravik-devices uses Exit_setup when it finds
// no driver or no interface.
enum Exit_code : int {
    Exit_ok = 0,
    Exit_link = 1,     // link lost, no answer, frame refused or not returned
    Exit_firmware = 2, // wrong firmware on the interface
    Exit_setup = 3,    // no driver, no interface, open (or listen) failed, file not writable
    Exit_usage = 64,
};

// ravik-flash.
enum Flash_exit : int {
    Flash_done = Exit_ok,
    Flash_no_answer = 1,
    Flash_bad_file = 2,
    Flash_device_problem = 3,
    Flash_check_failed = 4, // flashed, but --check found no answer or another version
    Flash_usage = Exit_usage,
};

// The connect command goes out 1-2 s after the start; this leaves room for two repeats.
inline constexpr std::chrono::seconds Connect_timeout {6};

} // namespace ravik::tools
