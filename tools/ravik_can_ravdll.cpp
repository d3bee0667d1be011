/*
 * Loads the RAVDLL shared library at run time and fills a table of function pointers from its
 * exports. An explicit path is the only place tried when given; otherwise a folder relative to the
 * executable comes before the system's search. The table reaches the caller only when every export
 * was found, and failures are described in the problem text.
 */
#include "tools/ravik_can_ravdll.h"

#include "device_access/dynlib.h"

#include <cstring>

namespace {

// F is deduced from the slot, and only the name ties it to the export: a signature that differs
// from the library's goes unnoticed here.
template<typename F> bool Resolve(void* library, const char* name, F& slot, std::string& problem)
{
    void* address = Dynlib_symbol(library, name);
    if (!address) {
        problem = std::string("the library lacks the export ") + name;
        return false;
    }
    // Function and object pointers have the same size on every target we build for.
    std::memcpy(&slot, &address, sizeof slot);
    return true;
}

} // namespace

bool Load_ravdll(const char* path, Ravdll_exports& out, std::string& problem)
{
    void* library = nullptr;
    if (path) {
        library = Dynlib_open(path);
        if (!library) problem = std::string("cannot load ") + path;
    } else {
        const std::string beside = Executable_folder();
        std::string tried;
        if (!beside.empty()) {
            // No separator is added after the folder, so this relies on its text ending in one.
            const std::string candidate = beside + "../lib/" + Ravdll_library_name;
            library = Dynlib_open(candidate.c_str());
            tried = candidate + ", ";
        }
        if (!library) library = Dynlib_open(Ravdll_library_name);
        if (!library)
            problem = std::string("cannot load ") + Ravdll_library_name + " (tried " + tried +
                "the standard search)";
    }
    if (!library) return false;

    // Filled locally so that a missing export leaves the caller's table as it was.
    Ravdll_exports e {};
    // The && chain stops at the first failure, so problem names the first missing export in this
    // order.
    const bool ok = Resolve(library, "Construct_Commdev", e.Construct_Commdev, problem) &&
        Resolve(library, "Register_resive_event", e.Register_resive_event, problem) &&
        Resolve(library, "Register_error_event", e.Register_error_event, problem) &&
        Resolve(library, "Get_number_connected_device", e.Get_number_connected_device, problem) &&
        Resolve(library, "Get_name_device", e.Get_name_device, problem) &&
        Resolve(library, "Start_Commdev", e.Start_Commdev, problem) &&
        Resolve(library, "Stop_Commdev", e.Stop_Commdev, problem) &&
        Resolve(library, "Send_CAN", e.Send_CAN, problem) &&
        Resolve(library, "Select_line", e.Select_line, problem) &&
        Resolve(library, "Set_line_status", e.Set_line_status, problem) &&
        Resolve(library, "Set_BR", e.Set_BR, problem);
    if (!ok) return false; // the library stays loaded, like every library here
    out = e;
    return true;
}
