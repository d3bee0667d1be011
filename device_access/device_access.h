// Access to the interface through the D2XX driver: binding the driver,
// listing the attached interfaces, opening one, switching its DTR/RTS lines.
//
// Results: the module's own operations return truth values (Load_driver,
// Open_device, Set_lines) and counts (Enumerate_devices, Device_count); the
// listing calls and the calls on the current device's handle pass the
// driver's FT_STATUS through unchanged, since callers act on its value
// (FT_INVALID_HANDLE in the loader's worker, the CAN library's error codes).
//
// Both programs link their own copy; they differ only in the flavour below.
// Every call on a device's handle goes through this module under one lock,
// so a worker thread never uses a handle that Set_lines is closing and
// reopening, and always picks up the new one.
#pragma once

#include "device_access/ftd2xx_api.h"

#include <cstdint>

// The driver entry table, one field per entry point of FT_ENTRIES. Entry
// points that did not resolve hold a stub that returns FT_OTHER_ERROR, so no
// call ever jumps through null; `resolved` tells which ones the driver has.
#define DRIVER_TABLE_FIELD(name, result, parameters) name##_fn name;
#define DRIVER_TABLE_FLAG(name, result, parameters)  bool name;
struct Driver_table {
    void* library;
    FT_ENTRIES(DRIVER_TABLE_FIELD)
    struct {
        FT_ENTRIES(DRIVER_TABLE_FLAG)
    } resolved;
};
#undef DRIVER_TABLE_FIELD
#undef DRIVER_TABLE_FLAG
extern Driver_table Driver;

// What differs between the two programs that carry this module.
struct Device_flavour {
    bool resting_lines_set;     // line state applied by Open_device
    bool purge_after_open;      // FT_Purge(3) as the last step of Open_device
    bool reopen_status_checked; // Set_lines fails when its reopen fails
    bool open_sets_current;     // a successful Open_device selects the device
    // Chip timing asked for at open, once: the chip keeps it across the
    // reopen in Set_lines. Optional driver calls; their statuses are ignored.
    uint8_t latency_ms;   // latency timer; 0 leaves it
    bool sets_event_char; // the event character below, enabled (error character disabled)
    uint8_t event_char;   // sends what the chip holds as soon as this byte arrives
};
extern const Device_flavour Flavour; // defined once per program

// Serial link settings.
constexpr uint32_t Link_baud = 500000;
constexpr uint32_t Link_timeout_ms = 5000;

// Binds the driver found by the platform's standard search. False if it cannot be loaded.
bool Load_driver();
// Binds the driver library at `path` instead.
bool Load_driver_from(const char* path);

// Lists the attached devices; the count, or 0 on any failure.
int32_t Enumerate_devices();
// The two listing calls alone, with their statuses (the CAN library reports
// its own errors between them). Replaces the device and handle tables.
FT_STATUS Create_device_list(uint32_t* count);
FT_STATUS Read_device_list(uint32_t count);

int32_t Device_count();
// Description of device i (NUL-terminated, in the device table), or null.
// Stays valid for the life of the process, across later enumerations.
const char* Device_description(int32_t index);

int32_t Current_device();
void Set_current_device(int32_t index);

// Opens and configures device `index`, leaving its lines in the resting state.
// On a failure after FT_Open the device is closed again.
bool Open_device(int32_t index);
// Drives DTR then RTS to one state, then closes and reopens the device.
bool Set_lines(int32_t index, bool set);

// Calls on the current device's handle, serialised with Set_lines.
FT_STATUS Device_write(const void* data, uint32_t count, uint32_t* written);
FT_STATUS Device_read(void* data, uint32_t count, uint32_t* got);
FT_STATUS Device_queue_status(uint32_t* available);
// Reads up to `count` of the bytes already received, never waiting: the count
// and the read happen under one hold of the lock, so a reopen in between
// cannot leave the read waiting for bytes that were dropped.
FT_STATUS Device_read_waiting(void* data, uint32_t count, uint32_t* got);
FT_STATUS Device_purge(uint32_t mask);
FT_STATUS Device_close();
// Closes the current handle and opens the current index again into its slot.
FT_STATUS Device_reopen();
// The handle in device i's slot (null when none).
FT_HANDLE Device_handle(int32_t index);
