// A driver that exports only the listing and open/close entry points, to
// check how device access copes with a driver lacking the rest. Built with
// PARTIAL_ALL_REQUIRED it has all sixteen required entry points, doing
// nothing, and none of the optional ones.
#include "ftd2xx_api.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<int> open_handles {0};
int handle_token;
} // namespace

extern "C" {
__attribute__((visibility("default"))) FT_STATUS FT_CALL FT_CreateDeviceInfoList(uint32_t* count)
{
    *count = 1;
    return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_CALL FT_GetDeviceInfoList(
    FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count)
{
    std::memset(nodes, 0, sizeof *nodes);
    std::strcpy(nodes[0].Description, "Partial driver device");
    *count = 1;
    return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_CALL FT_Open(int index, FT_HANDLE* handle)
{
    if (index != 0) return FT_DEVICE_NOT_FOUND;
    ++open_handles;
    *handle = &handle_token;
    return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_CALL FT_Close(FT_HANDLE handle)
{
    if (handle != &handle_token) return FT_INVALID_HANDLE;
    --open_handles;
    return FT_OK;
}

#if defined(PARTIAL_ALL_REQUIRED)
#define PARTIAL_ENTRY(name, parameters, ...)                                                                 \
    __attribute__((visibility("default"))) FT_STATUS FT_CALL name parameters                                 \
    {                                                                                                        \
        if (handle != &handle_token) return FT_INVALID_HANDLE;                                               \
        __VA_ARGS__;                                                                                         \
        return FT_OK;                                                                                        \
    }
PARTIAL_ENTRY(FT_Read, (FT_HANDLE handle, void*, uint32_t, uint32_t* got), *got = 0)
PARTIAL_ENTRY(FT_Write, (FT_HANDLE handle, const void*, uint32_t count, uint32_t* written), *written = count)
PARTIAL_ENTRY(FT_SetBaudRate, (FT_HANDLE handle, uint32_t))
PARTIAL_ENTRY(FT_SetDataCharacteristics, (FT_HANDLE handle, uint8_t, uint8_t, uint8_t))
PARTIAL_ENTRY(FT_SetTimeouts, (FT_HANDLE handle, uint32_t, uint32_t))
PARTIAL_ENTRY(FT_SetFlowControl, (FT_HANDLE handle, uint16_t, uint8_t, uint8_t))
PARTIAL_ENTRY(FT_GetQueueStatus, (FT_HANDLE handle, uint32_t* available), *available = 0)
PARTIAL_ENTRY(FT_Purge, (FT_HANDLE handle, uint32_t))
PARTIAL_ENTRY(FT_SetDtr, (FT_HANDLE handle))
PARTIAL_ENTRY(FT_ClrDtr, (FT_HANDLE handle))
PARTIAL_ENTRY(FT_SetRts, (FT_HANDLE handle))
PARTIAL_ENTRY(FT_ClrRts, (FT_HANDLE handle))
#endif

// Lets the test see whether the device was left open.
__attribute__((visibility("default"))) int partial_open_handles() { return open_handles.load(); }
}
