/*
 * Linux half of the loader: the library's file name and the executable's folder, read from the
 * /proc link.
 */
#include "ravdll_client.h"

#include <unistd.h>

#include <climits>

namespace ravik::ravdll_client {

const char* const Ravdll_library_name = "libRAVDLL.so.1";

std::string Executable_folder()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    // readlink adds no terminator, so the string is built from the returned length.
    std::string s(path, static_cast<size_t>(n));
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

} // namespace ravik::ravdll_client
