/*
 * Both CPU time readings go through one clock helper, which turns a failed read into 0; the thread
 * setup does nothing outside Linux.
 */
#include "sim_thread.h"

#include <pthread.h>

#include <ctime>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace ravik::sim {

void Notifier_thread_setup()
{
#if defined(__linux__)
    // Linux takes at most 15 characters here; a longer name fails and leaves the old one.
    pthread_setname_np(pthread_self(), "ravik-sim");
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); // 1 ns: the least there is
#endif
}

namespace {

uint64_t Clock_ns(clockid_t clock)
{
    timespec t {};
    if (clock_gettime(clock, &t) != 0) return 0;
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

} // namespace

uint64_t Thread_cpu_ns() { return Clock_ns(CLOCK_THREAD_CPUTIME_ID); }

uint64_t Thread_cpu_ns(std::thread& thread)
{
    clockid_t clock;
    // Call before the thread is joined or detached: afterwards its handle names no thread.
    return pthread_getcpuclockid(thread.native_handle(), &clock) == 0 ? Clock_ns(clock) : 0;
}

} // namespace ravik::sim
