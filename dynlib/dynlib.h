// Run-time loading of a shared library: one implementation file per platform.
#pragma once

namespace ravik::dynlib {

// Loads a library by bare name (safe system search) or by path; null on failure.
void* Dynlib_open(const char* name_or_path);
// Address of an exported symbol, or null.
void* Dynlib_symbol(void* library, const char* name);

} // namespace ravik::dynlib
