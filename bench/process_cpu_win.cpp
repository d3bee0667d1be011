/*
 * Sums the process's kernel and user times in seconds, with 0 for a failed query and -1 for the
 * uncounted wake-ups.
 */
#include "process_cpu.h"

#include <cstdint>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

double Seconds(const FILETIME& t) // 100 ns units
{
    return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

} // namespace

double Process_cpu_seconds()
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    return Seconds(kernel) + Seconds(user);
}

long Process_wakeups() { return -1; }
