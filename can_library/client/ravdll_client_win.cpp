/*
 * Windows half of the loader: the DLL's name and the running executable's folder.
 */
#include "ravdll_client.h"

#include <windows.h>

namespace ravik::ravdll_client {

const char* const Ravdll_library_name = "RAVDLL.dll";

std::string Executable_folder()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result that fills the buffer means a truncated path, treated as unknown.
    if (n == 0 || n >= sizeof path) return {};
    std::string s(path, n);
    const size_t slash = s.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

} // namespace ravik::ravdll_client
