#include "program_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ravik::tools {

char** Utf8_arguments(int, char** argv) { return argv; }

bool Is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

std::FILE* Open_file(const char* path, const char* mode) { return std::fopen(path, mode); }

void Local_time(std::time_t t, std::tm& out) { localtime_r(&t, &out); }

bool Hold_closed_standard_streams()
{
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open takes the lowest free number: this one.
        if (open("/dev/null", O_RDWR) != fd) continue;
        stdout_closed = stdout_closed || fd == 1;
    }
    return stdout_closed;
}

int End_open_wait(const char* path)
{
    struct stat s {};
    if (stat(path, &s) != 0 || !S_ISFIFO(s.st_mode)) return -1;
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

void Close_open_wait(int handle)
{
    if (handle >= 0) close(handle);
}
} // namespace ravik::tools
