// What a command-line program needs from its platform at start: one
// implementation file per platform.
#pragma once

#include <cstdio>
#include <ctime>

namespace ravik::tools {

// The program's arguments as UTF-8 (on Windows argv comes in the ANSI code
// page, which cannot hold every file name). Valid until the program ends.
char** Utf8_arguments(int argc, char** argv);
// True when the stream is a terminal.
bool Is_terminal(std::FILE* stream);
// fopen for a file named by a UTF-8 path (on Windows fopen takes the ANSI code page).
std::FILE* Open_file(const char* path, const char* mode);
// The local calendar time of `t` (localtime_r / localtime_s).
void Local_time(std::time_t t, std::tm& out);
// Puts the null device on each closed standard descriptor (0, 1, 2), so that
// no file or device the program opens later takes its number and receives
// what is meant for stdout. Returns whether stdout was closed.
bool Hold_closed_standard_streams();
// A blocked open of `path` for writing waits for a reader when it is a FIFO:
// opening it for reading here ends that wait. Returns what End_open_wait
// gives back, or -1 when `path` is no FIFO.
int End_open_wait(const char* path);
void Close_open_wait(int handle);

} // namespace ravik::tools
