// Opening the firmware file: one implementation file per platform.
//
// Errors: a null file, with the system's error number or the kind of thing
// that was refused in its place.
#pragma once

#include <cstdint>
#include <cstdio>

struct Opened_file {
    std::FILE* file = nullptr;     // null when refused
    int64_t size = 0;              // bytes, as the file system gives it
    int error = 0;                 // errno of a failed open, or 0
    const char* refused = nullptr; // when not a regular file: what it is ("a FIFO", "a directory", ...)
};

// Opens a regular file named by a UTF-8 path for binary reading, not shared
// with writers while it is read where the platform allows. It never waits
// (for a FIFO's writer, a device's line): anything other than a regular file
// is refused, after an open that does not block.
Opened_file Open_for_reading(const char* path);
