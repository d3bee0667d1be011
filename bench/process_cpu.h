// The CPU time this process has used so far, in seconds: every thread's,
// user and system. From the operating system's process times (clock() is
// wall time on Windows).
#pragma once

double Process_cpu_seconds();

// How often the process's threads, ended ones too, gave up the processor to
// wait (their wake-ups) so far; -1 where the system does not count them.
long Process_wakeups();
