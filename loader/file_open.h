// Opening the firmware file, and telling whether it changed while it was
// read: one implementation file per platform.
//
// Errors: a null file, with the system's error number or the kind of thing
// that was refused in its place; a false stamp read.
#pragma once

#include <cstdint>
#include <cstdio>

namespace ravik::loader {

// What tells an open file's contents apart over time.
struct File_stamp {
    int64_t size = 0;     // bytes
    int64_t modified = 0; // last write, in the platform's units
    friend bool operator==(const File_stamp&, const File_stamp&) = default;
};

struct Opened_file {
    std::FILE* file = nullptr;     // null when refused
    File_stamp stamp;              // as the file system gave it at the open
    int error = 0;                 // errno of a failed open, or 0
    const char* refused = nullptr; // when not a regular file: what it is ("a FIFO", "a directory", ...)
};

// Opens a regular file named by a UTF-8 path for binary reading, not shared
// with writers while it is read where the platform allows. It never waits
// (for a FIFO's writer, a device's line): anything other than a regular file
// is refused, after an open that does not block.
Opened_file Open_for_reading(const char* path);

// The open file's stamp now; false when the system cannot tell.
bool File_stamp_of(std::FILE* file, File_stamp& stamp);

} // namespace ravik::loader
