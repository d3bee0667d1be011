/*
 * Opens a file with other writers shut out, then judges the open handle and accepts disk files
 * only. The handle belongs to the FILE, so fclose releases both: here on refusal, in the caller
 * after success. File_stamp_of queries the same handle later for comparison.
 */
#include "file_open.h"

#include <cerrno>
#include <io.h>
#include <share.h>
#include <windows.h>

namespace ravik::loader {

namespace {

File_stamp Stamp(const BY_HANDLE_FILE_INFORMATION& information)
{
    const FILETIME& t = information.ftLastWriteTime;
    // Joins 32-bit halves: a high part of 1 and a low part of 0 make 4294967296 bytes.
    return {static_cast<int64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow,
        static_cast<int64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime};
}

HANDLE Handle_of(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

} // namespace

Opened_file Open_for_reading(const char* path)
{
    Opened_file result;
    wchar_t wide[MAX_PATH * 4];
    // Length -1 converts the terminator too. Malformed UTF-8 and a path too long for the buffer
    // both return 0 and are reported as EINVAL.
    if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH * 4)) {
        result.error = EINVAL;
        return result;
    }
    std::FILE* file = _wfsopen(wide, L"rb", _SH_DENYWR);
    if (!file) {
        result.error = errno;
        return result;
    }
    // Device names (NUL, CON, COM1) and pipes open like files: judge the open handle.
    const HANDLE handle = Handle_of(file);
    const DWORD type = GetFileType(handle);
    BY_HANDLE_FILE_INFORMATION information {};
    if (type != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        std::fclose(file);
        result.refused = type == FILE_TYPE_CHAR ? "a character device"
            : type == FILE_TYPE_PIPE            ? "a pipe"
                                                : "an unknown kind of file";
        return result;
    }
    result.file = file;
    result.stamp = Stamp(information);
    return result;
}

bool File_stamp_of(std::FILE* file, File_stamp& stamp)
{
    BY_HANDLE_FILE_INFORMATION information {};
    if (!GetFileInformationByHandle(Handle_of(file), &information)) return false;
    stamp = Stamp(information);
    return true;
}

} // namespace ravik::loader
