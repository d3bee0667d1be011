// Forced into the shared tests when they are built for Windows: the few
// POSIX calls they use, over the C runtime's own.
#pragma once
#if defined(_WIN32)
#include <stdlib.h>

#ifdef __cplusplus
extern "C++" {
#endif
// The C runtime keeps one environment per process; the simulated driver reads
// the same one through getenv.
static inline int setenv(const char* name, const char* value, int overwrite)
{
    if (!overwrite && getenv(name)) return 0;
    // An empty value removes the variable here; the simulated world reads
    // unset and empty alike.
    return _putenv_s(name, value) == 0 ? 0 : -1;
}
static inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#ifdef __cplusplus
}
#endif
#endif
