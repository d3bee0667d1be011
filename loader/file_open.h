// Opening the firmware file: one implementation file per platform.
#pragma once

#include <cstdio>

// Opens a file named by a UTF-8 path for binary reading, not shared with
// writers while it is read; null if it cannot be opened.
std::FILE* Open_for_reading(const char* path);
