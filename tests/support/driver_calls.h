// Every D2XX entry point that takes a handle, called with ordinary arguments
// through the driver library the test links: for the driver tests that call
// "everything" on a closed, unknown, failing or unplugged handle.
//
// The calls are found by name in the linked driver, so an optional entry
// point the driver lacks is left out; a required one that is missing, or an
// entry point of FT_ENTRIES without a row here, fails the test.
#pragma once

#include "ftd2xx_api.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <functional>
#include <string_view>
#include <vector>

struct Handle_call {
    const char* name;
    std::function<FT_STATUS(FT_HANDLE)> call;
};

namespace driver_calls {

inline void* Linked_entry(const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ftd2xx.dll"), name));
#else
    return dlsym(RTLD_DEFAULT, name);
#endif
}

inline bool Optional(std::string_view name)
{
#define OPTIONAL_NAME(entry, result, parameters) || name == #entry
    return false FT_OPTIONAL_ENTRIES(OPTIONAL_NAME);
#undef OPTIONAL_NAME
}

inline uint8_t Buffer[4] = {0xAC, 0x03, 0xAD, 0}; // a keep-alive frame, harmless to write
inline uint32_t Count;

} // namespace driver_calls

// One row per entry point taking a handle, in list order, except that FT_Close
// comes last: it ends a good handle.
#define HANDLE_CALL(entry, ...)                                                                              \
    Handle_call                                                                                              \
    {                                                                                                        \
#entry,                                                                                              \
            [f = reinterpret_cast < entry##_fn>(driver_calls::Linked_entry(#entry))](                        \
                     FT_HANDLE h) { return f(h __VA_OPT__(, ) __VA_ARGS__); }                                \
    }

inline std::vector<Handle_call> Handle_calls()
{
    using driver_calls::Buffer;
    using driver_calls::Count;
    const Handle_call rows[] = {
        HANDLE_CALL(FT_Read, Buffer, 1, &Count),
        HANDLE_CALL(FT_Write, Buffer, 3, &Count),
        HANDLE_CALL(FT_SetBaudRate, 500000),
        HANDLE_CALL(FT_SetDataCharacteristics, 8, 0, 0),
        HANDLE_CALL(FT_SetTimeouts, 5000, 5000),
        HANDLE_CALL(FT_SetFlowControl, 0, 0, 0),
        HANDLE_CALL(FT_GetQueueStatus, &Count),
        HANDLE_CALL(FT_Purge, FT_PURGE_RX | FT_PURGE_TX),
        HANDLE_CALL(FT_SetDtr),
        HANDLE_CALL(FT_ClrDtr),
        HANDLE_CALL(FT_SetRts),
        HANDLE_CALL(FT_ClrRts),
        HANDLE_CALL(FT_SetLatencyTimer, 2),
        HANDLE_CALL(FT_SetChars, 0xAD, 1, 0, 0),
        HANDLE_CALL(FT_SetEventNotification, 0, nullptr), // no events asked: nothing to signal
        HANDLE_CALL(FT_Close),
    };
    // Every entry point of the list whose first parameter is the handle has its row.
#define CHECK_ROW(entry, result, parameters)                                                                 \
    if (std::string_view(#parameters).starts_with("(FT_HANDLE ")) {                                          \
        bool found = false;                                                                                  \
        for (const Handle_call& r : rows) found = found || std::string_view(r.name) == #entry;               \
        if (!found) ADD_FAILURE() << #entry " has no row in Handle_calls";                                   \
    }
    FT_ENTRIES(CHECK_ROW)
#undef CHECK_ROW
    std::vector<Handle_call> present;
    for (const Handle_call& r : rows) {
        if (driver_calls::Linked_entry(r.name))
            present.push_back(r);
        else if (!driver_calls::Optional(r.name))
            ADD_FAILURE() << "the driver does not export " << r.name;
    }
    return present;
}
#undef HANDLE_CALL
