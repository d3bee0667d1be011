#include "program_start.h"

#include <io.h>
#include <windows.h>

#include <shellapi.h> // after windows.h, which it needs

#include <string>
#include <vector>

namespace ravik::tools {

namespace {

std::wstring Wide(const char* utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    // The length n includes the terminating null, which the string holds itself, hence n - 1.
    std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), n);
    return wide;
}

} // namespace

char** Utf8_arguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Falls back to the original arguments if the split fails or disagrees with the caller's
    // count.
    if (!wide || count != argc) return argv;
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    for (int i = 0; i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(n > 0 ? n - 1 : 0, '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
        texts.push_back(std::move(text));
    }
    LocalFree(wide);
    // Collected only once all texts are in place: a growing vector moves its strings, which would
    // leave earlier pointers dangling.
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers.data();
}

bool Is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

std::FILE* Open_file(const char* path, const char* mode)
{
    return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

void Local_time(std::time_t t, std::tm& out) { localtime_s(&out, &t); }

// A program started without a console has no standard handles, and the C
// runtime's stdout then fails its writes, which the program reports.
bool Hold_closed_standard_streams() { return false; }

// Files open on Windows without waiting for a reader.
int End_open_wait(const char*) { return -1; }
void Close_open_wait(int) { }
} // namespace ravik::tools
