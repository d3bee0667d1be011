// Access to the interface through the D2XX driver: binding the driver,
// listing the attached interfaces, and the devices a program opens,
// configures and switches the DTR/RTS lines of.
//
// Results: the module's own operations return truth values (Load_driver,
// Open_device, Set_lines) and counts (Enumerate_devices, Device_count); the
// listing calls and the calls on a device's handle pass the driver's
// FT_STATUS through unchanged, since callers act on its value
// (FT_INVALID_HANDLE in the loader's worker, the CAN library's error codes).
//
// The module itself keeps only the driver binding and the device list. Each
// program holds its own Device objects and opens them in its own flavour.
// Every call on a device's handle goes through that device's lock, so a
// worker thread never uses a handle that Set_lines is closing and reopening,
// and always picks up the new one.
#pragma once

#include "ftd2xx_api.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ravik::device_access {

class Device_event;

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

// What differs between the two programs that open devices.
struct Device_flavour {
    bool resting_lines_set;     // line state applied by Open_device
    bool purge_after_open;      // FT_Purge(3) as the last step of Open_device
    bool reopen_status_checked; // Set_lines fails when its reopen fails
    // Chip timing asked for at open, once: the chip keeps it across the
    // reopen in Set_lines. Optional driver calls; their statuses are ignored.
    uint8_t latency_ms;   // latency timer; 0 leaves it
    bool sets_event_char; // the event character below, enabled (error character disabled)
    uint8_t event_char;   // sends what the chip holds as soon as this byte arrives
};

// The loader opens with both lines cleared; the transfer sets them. The
// bootloader answers with single bytes, and an event character does not send
// a lone first byte early: it cannot help there.
constexpr Device_flavour Loader_flavour = {
    .resting_lines_set = false,
    .purge_after_open = false,
    .reopen_status_checked = false,
    .latency_ms = 1,
    .sets_event_char = false,
    .event_char = 0,
};

// The CAN library opens with both lines set and clears them at stop. Every
// frame from the interface ends with 0xAD: it reaches the host at once.
constexpr Device_flavour Can_flavour = {
    .resting_lines_set = true,
    .purge_after_open = true,
    .reopen_status_checked = true,
    .latency_ms = 1,
    .sets_event_char = true,
    .event_char = 0xAD,
};

// Statuses that say the device is gone (unplugged, or its port hung up):
// a program's link ends at once on them.
constexpr bool Device_gone(FT_STATUS status)
{
    return status == FT_INVALID_HANDLE || status == FT_DEVICE_NOT_FOUND || status == FT_DEVICE_NOT_OPENED ||
        status == FT_IO_ERROR;
}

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
// its own errors between them). Replaces the device list.
FT_STATUS Create_device_list(uint32_t* count);
FT_STATUS Read_device_list(uint32_t count);

int32_t Device_count();
// Description of device i (NUL-terminated, in the device list), or null.
// Stays valid for the life of the process, across later enumerations.
const char* Device_description(int32_t index);

// Serial number of device i (NUL-terminated, possibly empty), or null; and
// its location (the driver's LocId, 0 when it has none). Valid as the
// description is.
const char* Device_serial(int32_t index);
uint32_t Device_location(int32_t index);
// The port behind device i (a tty path) when the driver tells it (the
// serial-port driver does); empty otherwise.
std::string Device_path(int32_t index);

// Why the last opening of listed device `index` failed, in words naming the
// cause (no permission, held by another program, gone), for a program's
// message; empty when the driver cannot tell (FT_GetOpenError is the
// serial-port driver's alone). Asks the bound driver, so it also answers
// for an open that another module of the process made through the same driver.
std::string Open_failure_cause(int32_t index);

// Chooses one listed device: "index:N" or a bare N by position, "serial:S"
// by serial number, anything else by description. `index` is -1 unless
// exactly one device matches; `error` then says why, naming the listed
// devices.
struct Device_choice {
    int32_t index = -1;
    std::string error;
    int matches = 0; // devices the selector matched: more than one is a refusal too
};
Device_choice Choose_device(const std::string& selector);

// One opened device: its index, its driver handle, and the flavour it was
// opened in. Closed when made; the module's functions below act on it.
// Destroying an open device closes it.
class Device {
public:
    Device();
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

private:
    friend struct Device_internals;
    mutable std::mutex lock_; // every call on the handle
    int32_t index_ = -1;      // the index last opened
    FT_HANDLE handle_ = nullptr;
    Device_flavour flavour_ {};
    std::unique_ptr<Device_event> event_; // lives as long as the device
    std::atomic<bool> notifying_ {false}; // the driver took the event at the last open
};

// Opens and configures device `index` as `device`, leaving its lines in the
// flavour's resting state. On a failure after FT_Open the device is closed again.
bool Open_device(Device& device, int32_t index, const Device_flavour& flavour);
// Drives DTR then RTS to one state, then closes and reopens the device. A
// device once opened keeps its index: a later listing (one that failed, or
// shows fewer devices) does not keep it from being switched, reopened or closed.
bool Set_lines(Device& device, bool set);

// Calls on the device's handle, serialised with Set_lines.
FT_STATUS Device_write(Device& device, const void* data, uint32_t count, uint32_t* written);
FT_STATUS Device_read(Device& device, void* data, uint32_t count, uint32_t* got);
FT_STATUS Device_queue_status(Device& device, uint32_t* available);
// Reads up to `count` of the bytes already received, never waiting: the count
// and the read happen under one hold of the lock, so a reopen in between
// cannot leave the read waiting for bytes that were dropped.
FT_STATUS Device_read_waiting(Device& device, void* data, uint32_t count, uint32_t* got);
FT_STATUS Device_purge(Device& device, uint32_t mask);
// Closes the handle; the device keeps its index for Device_reopen.
FT_STATUS Device_close(Device& device);
// Closes the handle (if any) and opens the device's index again.
FT_STATUS Device_reopen(Device& device);
// The device's handle (null when closed) and the index it was last opened as (-1 before).
FT_HANDLE Device_handle(const Device& device);
int32_t Device_index(const Device& device);

// Waiting for a device. At every open the device hands its event to the
// driver (FT_SetEventNotification, received bytes and modem status), and
// Device_wait then sleeps until the driver signals it, Device_wake is
// called, or `until` comes. A driver without notification (or that refused
// it) is polled: the wait then lasts at most `poll`. Timed waits round up
// to the timer granularity (timed_wait.h); signals end them at once.
using Wait_clock = std::chrono::steady_clock;
void Device_wait(Device& device, Wait_clock::time_point until, Wait_clock::duration poll);
// Ends a Device_wait in progress, or the next one if none is.
void Device_wake(Device& device);
// True when the driver took the device's event at its last open.
bool Device_notifies(const Device& device);

} // namespace ravik::device_access
