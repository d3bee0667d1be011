// Run-time loading of RAVDLL, the way a host program uses it: load the
// library by name and resolve its exports. Shared by ravik-can, the
// benchmark and the Qt CAN bus plugin.
#pragma once

#include "ravdll_exports.h"

#include <cstdint>
#include <string>

namespace ravik::ravdll_client {

// One function pointer per export, named as the export.
struct Ravdll_exports {
#define RAVDLL_CLIENT_SLOT(name, result, parameters) result(RAVDLL_CALL* name) parameters;
    RAVDLL_ALL_EXPORTS(RAVDLL_CLIENT_SLOT)
#undef RAVDLL_CLIENT_SLOT
};

// Loads RAVDLL from `path`, or when null from the executable's ../lib and then
// the platform's standard search, and resolves every export. On failure
// returns false, leaves `out` untouched and says why in `problem` (places
// tried, or the missing export). A loaded library is never unloaded.
bool Load_ravdll(const char* path, Ravdll_exports& out, std::string& problem);

// The library's platform file name: libRAVDLL.so, RAVDLL.dll.
extern const char* const Ravdll_library_name;

// What a notification or error code of the error callback means, in words
// for a message ("the command queue is full; the command was dropped").
const char* Ravdll_code_text(int32_t code);

// Platform half (ravdll_client_posix.cpp / _win.cpp): the folder of the
// running executable with a trailing separator; empty if unknown.
std::string Executable_folder();

} // namespace ravik::ravdll_client
