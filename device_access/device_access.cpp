/*
 * Loads a D2XX driver at run time and does the device work through its table of entry points. A
 * driver is bound first, then Enumerate_devices fills the device list, Choose_device turns a
 * selector into an index of that list, and Open_device opens it. The list has one lock for the
 * module; each device has its own, which operations on its handle hold. Waiting and waking take
 * neither, so a sleeping thread does not hold up a write.
 */
#include "device_access.h"

#include "device_event.h"
#include "timed_wait.h"
#include "dynlib.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace ravik::device_access {

using namespace ravik::dynlib;

namespace {

// Stand-ins for entry points the driver does not export: Missing_FT_Open and so on.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
// Each stub reports failure, so callers go through the table without testing for null; the
// `resolved` flags tell a missing entry from a failing one.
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

// With notification, a wait still ends this often: a driver whose signal
// came just before the wait began (and that does not set the structure's
// flag) costs at most this much.
constexpr auto Longest_event_wait = std::chrono::milliseconds(500);

// The module's state: the device list. The driver binding is `Driver` below.
struct Module {
    std::mutex lock; // guards the device table
    // Atomic because Device_count and Open_device's index check read it without the lock. While it
    // is 0 no index is valid, which keeps a null `nodes` from being used.
    std::atomic<int32_t> count {0};
    FT_DEVICE_LIST_INFO_NODE* nodes = nullptr;
    // Earlier tables stay alive: descriptions handed out remain valid.
    std::vector<std::unique_ptr<FT_DEVICE_LIST_INFO_NODE[]>> node_tables;
};
Module M;

bool Valid_index(int32_t index) { return index >= 0 && index < M.count.load(); }

// Resolves every entry point by name, the required ones first, in list order.
bool Bind(void* library)
{
    if (!library) return false; // the table is left as it was
    // Starting from the stubs keeps entries of an earlier driver from surviving where this library
    // lacks them. The finished table is assigned without a lock, so no other thread may be in a
    // driver call then.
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

} // namespace

// A device's fields, reached only from this file.
struct Device_internals {
    static std::mutex& Lock(const Device& d) { return d.lock_; }
    static FT_HANDLE& Handle(Device& d) { return d.handle_; }
    static FT_HANDLE Handle(const Device& d) { return d.handle_; }
    static int32_t& Index(Device& d) { return d.index_; }
    static int32_t Index(const Device& d) { return d.index_; }
    static Device_flavour& Flavour(Device& d) { return d.flavour_; }
    static Device_event& Event(const Device& d) { return *d.event_; }
    static std::atomic<bool>& Notifying(Device& d) { return d.notifying_; }
    static bool Notifying(const Device& d) { return d.notifying_.load(); }
};

namespace {

// A device's fields with its lock held, for as long as this lives.
struct Held {
    // The mutex is not recursive: code that has a Held passes it to the _held helpers, because a
    // public function that locks the same device would wait for itself.
    explicit Held(Device& d)
        : guard(Device_internals::Lock(d)), handle(Device_internals::Handle(d)),
          index(Device_internals::Index(d)), flavour(Device_internals::Flavour(d)),
          event(Device_internals::Event(d)), notifying(Device_internals::Notifying(d))
    {
    }
    std::lock_guard<std::mutex> guard;
    FT_HANDLE& handle;
    int32_t& index;
    Device_flavour& flavour;
    Device_event& event;
    std::atomic<bool>& notifying;
};

// Hands the device's event to the driver for received bytes and modem
// status changes (an unplug or a hang-up among them). Optional: a driver
// without it, or one that refuses, is polled.
void Ask_notification(Held& d)
{
    // Without a handle the driver is not asked, and a missing entry's stub fails the comparison;
    // either way Device_wait falls back to its poll interval.
    const bool taken = d.handle &&
        Driver.FT_SetEventNotification(
            d.handle, FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS, d.event.Parameter()) == FT_OK;
    d.notifying = taken;
}

// Closes the handle (if any) and forgets it.
void Close_held(Held& d)
{
    if (d.handle) Driver.FT_Close(d.handle);
    d.handle = nullptr;
}

FT_STATUS Reopen_held(Held& d)
{
    FT_HANDLE reopened = nullptr;
    const FT_STATUS status = Driver.FT_Open(d.index, &reopened);
    d.handle = status == FT_OK ? reopened : nullptr;
    // Every new handle needs its own registration; after a failed open the null handle turns
    // notification off.
    Ask_notification(d);
    return status;
}

bool Set_lines_held(Held& d, bool set)
{
    if ((set ? Driver.FT_SetDtr : Driver.FT_ClrDtr)(d.handle) != FT_OK) return false;
    if ((set ? Driver.FT_SetRts : Driver.FT_ClrRts)(d.handle) != FT_OK) return false;
    if (Driver.FT_Close(d.handle) != FT_OK) return false;
    d.handle = nullptr;
    // A failed reopen counts only if the flavour checks it. Otherwise the switch is reported as
    // done although the handle is null, and Device_reopen can try again with the kept index.
    return Reopen_held(d) == FT_OK || !d.flavour.reopen_status_checked;
}

// The chip's fastest delivery of received bytes. Optional calls: a driver
// without them (a stub then answers) leaves the chip at its power-on timing.
void Ask_chip_timing(const Held& d)
{
    if (d.flavour.latency_ms) Driver.FT_SetLatencyTimer(d.handle, d.flavour.latency_ms);
    if (d.flavour.sets_event_char) Driver.FT_SetChars(d.handle, d.flavour.event_char, 1, 0, 0);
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
    M.nodes = nodes.get();
    // Moving the owner does not move the array, so M.nodes stays good. The count is 0 while the
    // driver fills the table, and stays 0 if the driver fails.
    M.node_tables.push_back(std::move(nodes));
    M.count = 0;
    uint32_t listed = count;
    const FT_STATUS status = Driver.FT_GetDeviceInfoList(M.nodes, &listed);
    if (status != FT_OK) return status;
    // The smaller number wins: asked for 3, a driver that reports 5 still had room for 3 only, and
    // one that reports 2 filled 2.
    M.count = static_cast<int32_t>(listed < count ? listed : count);
    for (int32_t i = 0; i < M.count; ++i) { // the description and serial number are always strings
        M.nodes[i].Description[sizeof M.nodes[i].Description - 1] = '\0';
        M.nodes[i].SerialNumber[sizeof M.nodes[i].SerialNumber - 1] = '\0';
    }
    return FT_OK;
}

// Returns 0 both for no devices and for failure. If the first step fails the earlier list is
// untouched, so Device_count may still give its old number.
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

const char* Device_serial(int32_t index)
{
    std::lock_guard guard(M.lock);
    return Valid_index(index) ? M.nodes[index].SerialNumber : nullptr;
}

uint32_t Device_location(int32_t index)
{
    std::lock_guard guard(M.lock);
    return Valid_index(index) ? M.nodes[index].LocId : 0;
}

std::string Device_path(int32_t index)
{
    char path[256] = "";
    if (!Driver.resolved.FT_GetDevicePath || Driver.FT_GetDevicePath(index, path, sizeof path) != FT_OK)
        return {};
    return path;
}

namespace {

// Causes by the driver's errno. The tty of an interface belongs to the
// group dialout (mode 0660) on Debian and its kin.
struct Cause_row {
    int error;
    const char* text;
};
constexpr const char* No_permission =
    "no permission to open its port: add the user to the group dialout (sudo usermod -aG dialout USER), "
    "then log in again";
constexpr const char* Gone = "the interface is gone (unplugged)";
constexpr Cause_row Cause_rows[] = {
    {EACCES, No_permission},
    {EPERM, No_permission},
    {EBUSY, "its port is in use by another program"},
    {ENOENT, Gone},
    {ENODEV, Gone},
    {ENXIO, Gone},
};

} // namespace

std::string Open_failure_cause(int32_t index)
{
    uint32_t error = 0;
    // Empty when the driver cannot tell or recorded no error. Ask before the next open of this
    // index, since the driver answers for the last attempt.
    if (!Driver.resolved.FT_GetOpenError || Driver.FT_GetOpenError(index, &error) != FT_OK || error == 0)
        return "";
    for (const Cause_row& row : Cause_rows)
        if (static_cast<uint32_t>(row.error) == error) return row.text;
    return "the system said: " + std::generic_category().message(static_cast<int>(error));
}

namespace {

bool Parse_index(const std::string& text, int32_t& index)
{
    // Nine digits at most keep the value within int32_t and stol from throwing: 999999999 passes,
    // while ten digits, a sign or a space do not make an index.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    index = static_cast<int32_t>(std::stol(text));
    return true;
}

// "0 (DESCRIPTION, serial S), 1 (...)", or "none".
std::string Listed_devices()
{
    std::string list;
    for (int32_t i = 0; i < Device_count(); ++i) {
        if (!list.empty()) list += ", ";
        list += std::to_string(i) + " (" + Device_description(i);
        if (const char* serial = Device_serial(i); serial && *serial) list += std::string(", serial ") + serial;
        list += ")";
    }
    return list.empty() ? "none" : list;
}

} // namespace

// Tries the selector as an index first, then as a serial number after `serial:`, else as a
// description, both compared whole. So `2` is never taken for a description, while `1234567890`,
// too long for an index, is.
Device_choice Choose_device(const std::string& selector)
{
    Device_choice choice;
    const std::string by_serial = "serial:";
    int32_t index = -1;
    std::string text = selector.rfind("index:", 0) == 0 ? selector.substr(6) : selector;
    // The prefix alone is enough to enter this branch: `index:abc` leaves index at -1 and ends in
    // the error instead of a search by description.
    if (Parse_index(text, index) || selector.rfind("index:", 0) == 0) {
        if (index >= 0 && index < Device_count()) {
            choice.index = index;
            choice.matches = 1;
        } else {
            choice.error = "no interface " + text + "; listed: " + Listed_devices();
        }
        return choice;
    }
    const bool serial = selector.rfind(by_serial, 0) == 0;
    if (serial) text = selector.substr(by_serial.size());
    int matches = 0;
    for (int32_t i = 0; i < Device_count(); ++i) {
        const char* value = serial ? Device_serial(i) : Device_description(i);
        if (value && text == value) {
            ++matches;
            choice.index = i;
        }
    }
    // The index above is that of the last match, good only if it was the sole one; the number lets
    // the caller tell none from several.
    choice.matches = matches;
    if (matches == 1) return choice;
    choice.index = -1;
    choice.error = std::string(matches ? "more than one interface has " : "no interface has ") +
        (serial ? "serial number " : "description ") + "'" + text + "'; listed: " + Listed_devices();
    return choice;
}

Device::Device() : event_(std::make_unique<Device_event>()) { }

Device::~Device()
{
    // The driver may hold this device's event, so the handle is closed here, before the members
    // are destroyed.
    Held d(*this);
    Close_held(d);
}

// Expects a device without an open handle, since the old one would be overwritten. A listed index
// is kept even when opening fails, so Device_reopen can try later.
bool Open_device(Device& device, int32_t index, const Device_flavour& flavour)
{
    Held d(device);
    if (!Valid_index(index)) return false;
    d.index = index;
    d.flavour = flavour;
    if (Driver.FT_Open(index, &d.handle) != FT_OK) {
        d.handle = nullptr;
        return false;
    }
    const bool configured = Driver.FT_SetBaudRate(d.handle, Link_baud) == FT_OK &&
        Driver.FT_SetDataCharacteristics(d.handle, 8, 0, 0) == FT_OK &&
        Driver.FT_SetTimeouts(d.handle, Link_timeout_ms, Link_timeout_ms) == FT_OK &&
        Driver.FT_SetFlowControl(d.handle, 0, 0, 0) == FT_OK;
    if (configured) Ask_chip_timing(d); // the event goes to the handle the line switch reopens
    if (!configured || !Set_lines_held(d, flavour.resting_lines_set)) {
        Close_held(d); // so that the next attempt can open it
        return false;
    }
    if (flavour.purge_after_open) Driver.FT_Purge(d.handle, FT_PURGE_RX | FT_PURGE_TX);
    return true;
}

bool Set_lines(Device& device, bool set)
{
    Held d(device);
    return d.index >= 0 && Set_lines_held(d, set);
}

FT_STATUS Device_write(Device& device, const void* data, uint32_t count, uint32_t* written)
{
    // The lock lasts for the whole driver call, so a write that blocks also holds up reads, line
    // switches and closing on this device.
    Held d(device);
    return Driver.FT_Write(d.handle, data, count, written);
}

FT_STATUS Device_read(Device& device, void* data, uint32_t count, uint32_t* got)
{
    Held d(device);
    return Driver.FT_Read(d.handle, data, count, got);
}

// Asks only for bytes already there, so the read need not sit out a timeout: with 3 waiting and
// room for 256 it reads 3. Query and read share one lock, so no other reader on this device gets
// in between.
FT_STATUS Device_read_waiting(Device& device, void* data, uint32_t count, uint32_t* got)
{
    Held d(device);
    *got = 0;
    uint32_t available = 0;
    const FT_STATUS status = Driver.FT_GetQueueStatus(d.handle, &available);
    if (status != FT_OK || available == 0) return status;
    return Driver.FT_Read(d.handle, data, available < count ? available : count, got);
}

FT_STATUS Device_queue_status(Device& device, uint32_t* available)
{
    Held d(device);
    return Driver.FT_GetQueueStatus(d.handle, available);
}

FT_STATUS Device_purge(Device& device, uint32_t mask)
{
    Held d(device);
    return Driver.FT_Purge(d.handle, mask);
}

FT_STATUS Device_close(Device& device)
{
    Held d(device);
    if (d.index < 0) return FT_INVALID_HANDLE;
    const FT_STATUS status = Driver.FT_Close(d.handle);
    d.handle = nullptr;
    return status;
}

FT_STATUS Device_reopen(Device& device)
{
    Held d(device);
    if (d.index < 0) return FT_INVALID_HANDLE;
    // Only the event registration is renewed after this; baud rate, timeouts and the other
    // settings are not sent again.
    Close_held(d);
    return Reopen_held(d);
}

FT_HANDLE Device_handle(const Device& device)
{
    std::lock_guard guard(Device_internals::Lock(device));
    return Device_internals::Handle(device);
}

int32_t Device_index(const Device& device)
{
    std::lock_guard guard(Device_internals::Lock(device));
    return Device_internals::Index(device);
}

void Device_wait(Device& device, Wait_clock::time_point until, Wait_clock::duration poll)
{
    // With notification `poll` is ignored: for a deadline 2 s away the wait is capped at 500 ms,
    // without it at `poll`. The caller is not told why the wait ended and must check for itself.
    const auto limit = Device_internals::Notifying(device)
        ? std::chrono::duration_cast<Wait_clock::duration>(Longest_event_wait)
        : poll;
    const auto left = std::min(until - Wait_clock::now(), limit);
    Device_internals::Event(device).Wait(Timer_rounded(left));
}

// Signals the event the driver was given, without the device lock, so it gets through while
// another thread is inside a driver call.
void Device_wake(Device& device) { Device_internals::Event(device).Signal(); }

bool Device_notifies(const Device& device) { return Device_internals::Notifying(device); }

void Reset_device_access()
{
    std::lock_guard guard(M.lock);
    // Devices should be closed before this, as their FT_Close then goes to a stub. The node tables
    // are left alone, so pointers from Device_description stay readable.
    Driver = Unbound;
    M.count = 0;
    M.nodes = nullptr;
}

} // namespace ravik::device_access
