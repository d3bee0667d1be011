/*
 * Loads the library at run time and fills a table of function pointers, one per entry of
 * RAVDLL_ALL_EXPORTS. Load_ravdll gets the library from Open, then has Resolve look up each name.
 * The same list drives the compile-time check and the lookups, so both follow a change to it.
 * Nothing is cached: a second load searches again.
 */
#include "ravdll_client.h"

#include "dynlib.h"

#include <cstring>
#include <type_traits>

namespace ravik::ravdll_client {

using namespace ravik::dynlib;

namespace {

// The list and the prototypes a host sees in ravdll.h say the same.
#define RAVDLL_CLIENT_CHECK(name, result, parameters)                                                        \
    static_assert(std::is_same_v<decltype(&::name), result(RAVDLL_CALL*) parameters>,                        \
        #name " in ravdll_exports.h differs from its prototype in ravdll.h");
// A mismatch in result, parameters or calling convention stops the build here, before a call could
// go through a wrongly typed pointer.
RAVDLL_ALL_EXPORTS(RAVDLL_CLIENT_CHECK)
#undef RAVDLL_CLIENT_CHECK

template<typename F> bool Resolve(void* library, const char* name, F& slot, std::string& problem)
{
    void* address = Dynlib_symbol(library, name);
    if (!address) {
        problem = std::string("the library lacks the export ") + name;
        return false;
    }
    // Function and object pointers have the same size on every target we build for.
    static_assert(sizeof slot == sizeof address);
    // The bits are copied because C++ does not guarantee a cast from an object pointer to a
    // function pointer.
    std::memcpy(&slot, &address, sizeof slot);
    return true;
}

void* Open(const char* path, std::string& problem)
{
    // A given path is the only place tried, with no fallback to the searches below.
    if (path) {
        void* library = Dynlib_open(path);
        if (!library) problem = std::string("cannot load ") + path;
        return library;
    }
    const std::string beside = Executable_folder();
    std::string tried;
    // With an empty folder the candidate would start at "../lib/", relative to the working
    // directory, so it is skipped.
    if (!beside.empty()) {
        const std::string candidate = beside + "../lib/" + Ravdll_library_name;
        if (void* library = Dynlib_open(candidate.c_str())) return library;
        tried = candidate + ", ";
    }
    if (void* library = Dynlib_open(Ravdll_library_name)) return library;
    problem = std::string("cannot load ") + Ravdll_library_name + " (tried " + tried + "the standard search)";
    return nullptr;
}

struct Code_text {
    int32_t code;
    const char* text;
};

// Searched by value, not indexed: there is no code 8, so code 9 sits at index 8.
constexpr Code_text Code_texts[] = {
    {RAVDLL_CONNECTED, "connected: the interface answered with the expected firmware"},
    {RAVDLL_NOT_CONSTRUCTED, "the library is not constructed"},
    {RAVDLL_NO_DRIVER, "the D2XX driver library cannot be loaded"},
    {RAVDLL_NO_DEVICE, "no interface attached"},
    {RAVDLL_OPEN_FAILED, "opening or configuring the interface failed"},
    {RAVDLL_NO_ANSWER, "the interface stopped answering; the link is stopped"},
    {RAVDLL_QUEUE_FULL, "the command queue is full; the command was dropped"},
    {RAVDLL_TOO_LONG, "the command is too long; it was dropped"},
    {RAVDLL_ALREADY_RUNNING, "the link is already running"},
    {RAVDLL_WRONG_FIRMWARE, "the interface has the wrong firmware version; the link is stopped"},
};

} // namespace

bool Load_ravdll(const char* path, Ravdll_exports& out, std::string& problem)
{
    void* library = Open(path, problem);
    if (!library) return false;
    // Filled locally, so a missing export returns before `out` is touched.
    Ravdll_exports e {};
#define RAVDLL_CLIENT_RESOLVE(name, result, parameters)                                                      \
    if (!Resolve(library, #name, e.name, problem)) return false;
    RAVDLL_ALL_EXPORTS(RAVDLL_CLIENT_RESOLVE)
#undef RAVDLL_CLIENT_RESOLVE
    out = e;
    return true;
}

const char* Ravdll_code_text(int32_t code)
{
    for (const Code_text& t : Code_texts)
        if (t.code == code) return t.text;
    return "unknown code";
}

} // namespace ravik::ravdll_client
