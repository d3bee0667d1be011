// A driver that exports only the listing and open/close entry points, to
// check how device access copes with a driver lacking the rest.
#include "device_access/ftd2xx_api.h"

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

// Lets the test see whether the device was left open.
__attribute__((visibility("default"))) int partial_open_handles() { return open_handles.load(); }
}
