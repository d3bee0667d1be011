#include "sim_thread.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace ravik::sim {

void Notifier_thread_setup() { }

uint64_t Thread_cpu_ns()
{
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) * 100; // 100 ns units
}

} // namespace ravik::sim
