// The CPU time this process has used so far, in seconds: every thread's,
// user and system. From the operating system's process times (clock() is
// wall time on Windows).
#pragma once

double Process_cpu_seconds();
