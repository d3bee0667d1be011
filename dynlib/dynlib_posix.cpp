/*
 * Loads through dlopen; RTLD_NOW makes unresolved function references fail the open, not a later
 * call.
 */
#include "dynlib.h"

#include <dlfcn.h>

namespace ravik::dynlib {

void* Dynlib_open(const char* name_or_path) { return dlopen(name_or_path, RTLD_NOW | RTLD_LOCAL); }

void* Dynlib_symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

} // namespace ravik::dynlib
