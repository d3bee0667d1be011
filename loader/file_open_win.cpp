#include "loader/file_open.h"

#include <share.h>
#include <windows.h>

std::FILE* Open_for_reading(const char* path)
{
    wchar_t wide[MAX_PATH * 4];
    if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH * 4)) return nullptr;
    return _wfsopen(wide, L"rb", _SH_DENYWR);
}
