/*
 * Hands each call to its POSIX or C library counterpart; arguments and paths pass through
 * unchanged, with no conversion.
 */
#include "program_start.h"

#include <unistd.h>

namespace ravik::tools {

char** Utf8_arguments(int, char** argv) { return argv; }

bool Is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

std::FILE* Open_file(const char* path, const char* mode) { return std::fopen(path, mode); }

void Local_time(std::time_t t, std::tm& out) { localtime_r(&t, &out); }
} // namespace ravik::tools
