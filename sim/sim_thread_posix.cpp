#include "sim_thread.h"

#include <ctime>
#if defined(__linux__)
#include <pthread.h>
#include <sys/prctl.h>
#endif

namespace ravik::sim {

void Notifier_thread_setup()
{
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "ravik-sim");
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); // 1 ns: the least there is
#endif
}

uint64_t Thread_cpu_ns()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

} // namespace ravik::sim
