#include "dynlib.h"

#include <windows.h>

#include <cstring>

namespace ravik::dynlib {

void* Dynlib_open(const char* name_or_path)
{
    // A bare name is searched only in the application's folder and the system
    // folders, never in the current directory.
    const bool is_path = std::strpbrk(name_or_path, "\\/:") != nullptr;
    const DWORD flags = is_path ? LOAD_WITH_ALTERED_SEARCH_PATH
                                : LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    return reinterpret_cast<void*>(LoadLibraryExA(name_or_path, nullptr, flags));
}

void* Dynlib_symbol(void* library, const char* name)
{
    if (!library) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

} // namespace ravik::dynlib
