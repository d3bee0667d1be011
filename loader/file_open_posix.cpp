/*
 * Opens a path without blocking, accepts it only when the open descriptor is a regular file, and
 * returns it as a FILE with its stamp. Until fdopen succeeds, the failure paths close the
 * descriptor; afterwards it belongs to the FILE, which the caller closes.
 */
#include "file_open.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravik::loader {

namespace {

const char* Kind(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind of file";
}

File_stamp Stamp(const struct stat& status)
{
    // Whole nanoseconds: 2 s and 5 ns become 2000000005.
    return {static_cast<int64_t>(status.st_size),
        static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

Opened_file Failed(int fd)
{
    Opened_file result;
    // Saved before close(), which may overwrite errno; fd is negative when open() itself failed.
    result.error = errno;
    if (fd >= 0) close(fd);
    return result;
}

} // namespace

Opened_file Open_for_reading(const char* path)
{
    // Non-blocking, so that a FIFO without a writer or a serial line opens at
    // once; the type is judged on the open file, not on the name.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Failed(fd);
    struct stat status { };
    if (fstat(fd, &status) != 0) return Failed(fd);
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        Opened_file result;
        result.refused = Kind(status.st_mode);
        return result;
    }
    const int flags = fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags, so the current ones are read first and O_NONBLOCK alone
    // is cleared.
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Failed(fd);
    Opened_file result;
    result.file = fdopen(fd, "rb");
    if (!result.file) return Failed(fd);
    result.stamp = Stamp(status);
    return result;
}

bool File_stamp_of(std::FILE* file, File_stamp& stamp)
{
    struct stat status { };
    if (fstat(fileno(file), &status) != 0) return false;
    stamp = Stamp(status);
    return true;
}

} // namespace ravik::loader
