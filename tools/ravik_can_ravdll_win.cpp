/*
 * Opens DLLs, looks up exports and finds the executable's folder through the Win32 loader.
 */
#include "tools/ravik_can_ravdll.h"

#include <windows.h>

#include <cstring>

const char* const Ravdll_library_name = "RAVDLL.dll";

void* Tool_library_open(const char* name_or_path)
{
    // A bare name is searched in the application's folder and the system
    // folders, never in the current directory.
    const bool is_path = std::strpbrk(name_or_path, "\\/:") != nullptr;
    // With a path, the altered search looks for the DLL's own dependencies in its folder rather
    // than the executable's.
    const DWORD flags = is_path ? LOAD_WITH_ALTERED_SEARCH_PATH
                                : LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    return reinterpret_cast<void*>(LoadLibraryExA(name_or_path, nullptr, flags));
}

void* Tool_library_symbol(void* library, const char* name)
{
    if (!library) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string Executable_folder()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path cut to fit returns the full buffer size, so that counts as unknown too.
    if (n == 0 || n >= sizeof path) return {};
    std::string s(path, n);
    const size_t slash = s.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}
