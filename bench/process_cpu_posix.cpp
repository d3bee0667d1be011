/*
 * Reads the process's CPU clock and its count of voluntary context switches, which stands for the
 * wake-ups.
 */
#include "process_cpu.h"

#include <sys/resource.h>

#include <ctime>

double Process_cpu_seconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long Process_wakeups()
{
    rusage u {};
    if (getrusage(RUSAGE_SELF, &u) != 0) return -1;
    return u.ru_nvcsw;
}
