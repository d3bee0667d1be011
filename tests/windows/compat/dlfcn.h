// The part of <dlfcn.h> the shared tests use, for Windows builds.
#pragma once
#include <windows.h>

#define RTLD_NOW   2
#define RTLD_LAZY  1
#define RTLD_LOCAL 0

static inline void* dlopen(const char* path, int) { return (void*)LoadLibraryA(path); }
static inline void* dlsym(void* library, const char* name)
{
    return (void*)GetProcAddress((HMODULE)library, name);
}
static inline int dlclose(void* library) { return FreeLibrary((HMODULE)library) ? 0 : -1; }
static inline const char* dlerror(void) { return "cannot load library"; }
