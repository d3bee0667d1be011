/*
 * Opens shared libraries, looks up symbols and finds the executable's folder on Linux through
 * dlopen, dlsym and /proc.
 */
#include "tools/ravik_can_ravdll.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

const char* const Ravdll_library_name = "libRAVDLL.so";

void* Tool_library_open(const char* name_or_path)
{
    return dlopen(name_or_path, RTLD_NOW | RTLD_LOCAL);
}

void* Tool_library_symbol(void* library, const char* name)
{
    return library ? dlsym(library, name) : nullptr;
}

std::string Executable_folder()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the length it returns bounds the string.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string s(path, static_cast<size_t>(n));
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}
