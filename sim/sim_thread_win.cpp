#include "sim_thread.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <pthread.h>

namespace ravik::sim {

void Notifier_thread_setup() { }

namespace {

uint64_t Cpu_ns(HANDLE thread)
{
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(thread, &created, &ended, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) * 100; // 100 ns units
}

} // namespace

uint64_t Thread_cpu_ns() { return Cpu_ns(GetCurrentThread()); }

// std::thread runs on the POSIX threads of mingw-w64 (winpthreads), which hand out the Win32 handle.
uint64_t Thread_cpu_ns(std::thread& thread)
{
    return Cpu_ns(static_cast<HANDLE>(pthread_gethandle(thread.native_handle())));
}

} // namespace ravik::sim
