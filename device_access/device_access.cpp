#include "device_access/device_access.h"

#include "device_access/dynlib.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Stand-ins for entry points the driver does not export: Missing_FT_Open and so on.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#define MISSING_ENTRY(name, result, parameters)                                                              \
    result FT_CALL Missing_##name parameters { return FT_OTHER_ERROR; }
FT_ENTRIES(MISSING_ENTRY)
#undef MISSING_ENTRY
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#define UNBOUND_ENTRY(name, result, parameters) .name = Missing_##name,
constexpr Driver_table Unbound = {.library = nullptr, FT_ENTRIES(UNBOUND_ENTRY).resolved = {}};
#undef UNBOUND_ENTRY

#define COUNT_ENTRY(name, result, parameters) +1
static_assert(0 FT_REQUIRED_ENTRIES(COUNT_ENTRY) == 16, "the sixteen entry points every driver has");
#undef COUNT_ENTRY

constexpr uint32_t Most_devices = 1024;

// All of this module's state.
struct Module {
    std::mutex lock; // guards the handle table and every call on a handle
    std::atomic<int32_t> count {0};
    std::atomic<int32_t> current {0};
    FT_DEVICE_LIST_INFO_NODE* nodes = nullptr;
    FT_HANDLE* handles = nullptr;
    // Earlier tables stay alive: descriptions handed out remain valid.
    std::vector<std::unique_ptr<FT_DEVICE_LIST_INFO_NODE[]>> node_tables;
    std::vector<std::unique_ptr<FT_HANDLE[]>> handle_tables;
};
Module M;

bool Valid_index(int32_t index) { return index >= 0 && index < M.count.load(); }

// Resolves every entry point by name, the required ones first, in list order.
bool Bind(void* library)
{
    if (!library) return false; // the table is left as it was
    Driver_table table = Unbound;
    table.library = library;
#define RESOLVE(name, result, parameters)                                                                    \
    if (void* address = Dynlib_symbol(library, #name)) {                                                     \
        table.name = reinterpret_cast<name##_fn>(address);                                                   \
        table.resolved.name = true;                                                                          \
    }
    FT_ENTRIES(RESOLVE)
#undef RESOLVE
    Driver = table;
    return true;
}

// Closes the handle in a slot (if any) and forgets it. Lock held.
void Close_slot(int32_t index)
{
    if (M.handles[index]) Driver.FT_Close(M.handles[index]);
    M.handles[index] = nullptr;
}

bool Set_lines_locked(int32_t index, bool set)
{
    FT_HANDLE& slot = M.handles[index];
    if ((set ? Driver.FT_SetDtr : Driver.FT_ClrDtr)(slot) != FT_OK) return false;
    if ((set ? Driver.FT_SetRts : Driver.FT_ClrRts)(slot) != FT_OK) return false;
    if (Driver.FT_Close(slot) != FT_OK) return false;
    slot = nullptr;
    FT_HANDLE reopened = nullptr;
    const FT_STATUS status = Driver.FT_Open(index, &reopened);
    slot = status == FT_OK ? reopened : nullptr;
    return status == FT_OK || !Flavour.reopen_status_checked;
}

// The chip's fastest delivery of received bytes. Optional calls: a driver
// without them (a stub then answers) works as before.
void Ask_chip_timing(FT_HANDLE handle)
{
    if (Flavour.latency_ms) Driver.FT_SetLatencyTimer(handle, Flavour.latency_ms);
    if (Flavour.sets_event_char) Driver.FT_SetChars(handle, Flavour.event_char, 1, 0, 0);
}

FT_HANDLE Current_handle()
{
    const int32_t index = M.current.load();
    return Valid_index(index) ? M.handles[index] : nullptr;
}

} // namespace

Driver_table Driver = Unbound;

bool Load_driver() { return Bind(Dynlib_open(Driver_library_name)); }

bool Load_driver_from(const char* path) { return path && Bind(Dynlib_open(path)); }

FT_STATUS Create_device_list(uint32_t* count)
{
    uint32_t n = 0;
    const FT_STATUS status = Driver.FT_CreateDeviceInfoList(&n);
    *count = status == FT_OK ? n : 0;
    return status;
}

FT_STATUS Read_device_list(uint32_t count)
{
    std::lock_guard guard(M.lock);
    if (count > Most_devices) return FT_INSUFFICIENT_RESOURCES; // a driver's garbage count
    auto nodes = std::make_unique<FT_DEVICE_LIST_INFO_NODE[]>(count ? count : 1);
    auto handles = std::make_unique<FT_HANDLE[]>(count ? count : 1);
    M.nodes = nodes.get();
    M.handles = handles.get();
    M.node_tables.push_back(std::move(nodes));
    M.handle_tables.push_back(std::move(handles));
    M.count = 0;
    uint32_t listed = count;
    const FT_STATUS status = Driver.FT_GetDeviceInfoList(M.nodes, &listed);
    if (status != FT_OK) return status;
    M.count = static_cast<int32_t>(listed < count ? listed : count);
    for (int32_t i = 0; i < M.count; ++i) // the description is always a string
        M.nodes[i].Description[sizeof M.nodes[i].Description - 1] = '\0';
    return FT_OK;
}

int32_t Enumerate_devices()
{
    uint32_t count = 0;
    if (Create_device_list(&count) != FT_OK) return 0;
    if (Read_device_list(count) != FT_OK) return 0;
    return Device_count();
}

int32_t Device_count() { return M.count.load(); }

const char* Device_description(int32_t index)
{
    std::lock_guard guard(M.lock);
    return Valid_index(index) ? M.nodes[index].Description : nullptr;
}

int32_t Current_device() { return M.current.load(); }

void Set_current_device(int32_t index) { M.current = index; }

bool Open_device(int32_t index)
{
    std::lock_guard guard(M.lock);
    if (!Valid_index(index)) return false;
    FT_HANDLE opened = nullptr;
    if (Driver.FT_Open(index, &opened) != FT_OK) {
        M.handles[index] = nullptr;
        return false;
    }
    M.handles[index] = opened;
    const bool configured = Driver.FT_SetBaudRate(opened, Link_baud) == FT_OK &&
        Driver.FT_SetDataCharacteristics(opened, 8, 0, 0) == FT_OK &&
        Driver.FT_SetTimeouts(opened, Link_timeout_ms, Link_timeout_ms) == FT_OK &&
        Driver.FT_SetFlowControl(opened, 0, 0, 0) == FT_OK;
    if (configured) Ask_chip_timing(opened);
    if (!configured || !Set_lines_locked(index, Flavour.resting_lines_set)) {
        // Closed again, so that the next attempt can open it.
        Close_slot(index);
        return false;
    }
    if (Flavour.purge_after_open) Driver.FT_Purge(M.handles[index], FT_PURGE_RX | FT_PURGE_TX);
    if (Flavour.open_sets_current) M.current = index;
    return true;
}

bool Set_lines(int32_t index, bool set)
{
    std::lock_guard guard(M.lock);
    return Valid_index(index) && Set_lines_locked(index, set);
}

FT_STATUS Device_write(const void* data, uint32_t count, uint32_t* written)
{
    std::lock_guard guard(M.lock);
    return Driver.FT_Write(Current_handle(), data, count, written);
}

FT_STATUS Device_read(void* data, uint32_t count, uint32_t* got)
{
    std::lock_guard guard(M.lock);
    return Driver.FT_Read(Current_handle(), data, count, got);
}

FT_STATUS Device_read_waiting(void* data, uint32_t count, uint32_t* got)
{
    std::lock_guard guard(M.lock);
    *got = 0;
    const FT_HANDLE handle = Current_handle();
    uint32_t available = 0;
    const FT_STATUS status = Driver.FT_GetQueueStatus(handle, &available);
    if (status != FT_OK || available == 0) return status;
    return Driver.FT_Read(handle, data, available < count ? available : count, got);
}

FT_STATUS Device_queue_status(uint32_t* available)
{
    std::lock_guard guard(M.lock);
    return Driver.FT_GetQueueStatus(Current_handle(), available);
}

FT_STATUS Device_purge(uint32_t mask)
{
    std::lock_guard guard(M.lock);
    return Driver.FT_Purge(Current_handle(), mask);
}

FT_STATUS Device_close()
{
    std::lock_guard guard(M.lock);
    const int32_t index = M.current.load();
    if (!Valid_index(index)) return FT_INVALID_HANDLE;
    const FT_STATUS status = Driver.FT_Close(M.handles[index]);
    M.handles[index] = nullptr;
    return status;
}

FT_STATUS Device_reopen()
{
    std::lock_guard guard(M.lock);
    const int32_t index = M.current.load();
    if (!Valid_index(index)) return FT_INVALID_HANDLE;
    Close_slot(index);
    FT_HANDLE reopened = nullptr;
    const FT_STATUS status = Driver.FT_Open(index, &reopened);
    M.handles[index] = status == FT_OK ? reopened : nullptr;
    return status;
}

FT_HANDLE Device_handle(int32_t index)
{
    std::lock_guard guard(M.lock);
    return Valid_index(index) ? M.handles[index] : nullptr;
}
