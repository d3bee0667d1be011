// The D2XX entry points on top of the operating system's serial ports, so
// that the programs reach a real interface through the kernel's own driver.
// Every entry point returns an FT_STATUS; an unknown or closed handle gives
// FT_INVALID_HANDLE before anything else is looked at.
//
// A port's settings and line state live here, per port, for the life of the
// process, and are applied again at every open: the FTDI chip keeps them
// across close and open, and Set_lines closes and reopens the device.
// Handles are numbers looked up in a table; a call holds the handle while it
// runs, and FT_Close wakes and waits for the calls in progress before the
// descriptor goes, so no call ever uses a closed (or reused) descriptor.
#include "event_signal.h"
#include "ftd2xx_driver.h"
#include "serial_port.h"
#include "timed_wait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ravik::serial {

using namespace ravik::d2xx;
using ravik::device_access::Timer_rounded_ms;

namespace {

constexpr const char* Sysfs_root = "/sys";
constexpr const char* Ports_variable = "RAVIK_SERIAL_PORTS";
constexpr uint32_t Flag_opened = 1;
constexpr uint16_t Flow_none = 0x0000, Flow_rts_cts = 0x0100, Flow_xon_xoff = 0x0400;

struct Port_state {
    Port_settings settings;
    // 0 returns at once with what has arrived; callers of this system pass 5000.
    uint32_t read_ms = 5000, write_ms = 5000;
    bool dtr_known = false, dtr = false;
    bool rts_known = false, rts = false;
    bool event_char_known = false;
    unsigned event_char = 0; // as written to sysfs: the character, 0x100 when enabled
    bool open = false;
    int open_error = 0; // errno of the last FT_Open that failed, 0 after one that worked
};

// Event notification of one handle: a thread waits on the port's arrivals
// (edge-triggered, with the handle's wake-up) and signals the host's event
// once for each hand-over of bytes by the tty, and when the port hangs up.
// It never waits for the host to read, so a packet costs it one wake-up;
// bytes a read leaves behind are signalled by that read itself.
struct Notifier {
    std::mutex lock;
    void* event = nullptr;
    uint32_t mask = 0;
    bool closing = false;
    int arrivals = -1; // the thread's watch, made with it
    std::thread thread;
};

struct Handle {
    int fd;
    int wake;         // signalled by FT_Close
    Port_state* port; // map nodes never move
    std::string sysfs_dir;
    int users = 0; // calls in progress
    Notifier notifier;
    ~Handle(); // a handle never closed (the process ends) still ends its notifier
};

struct Driver_state {
    std::mutex lock;
    std::condition_variable idle; // a handle's last call has left
    bool listed = false;
    std::vector<Port_info> list;
    std::map<std::string, Port_state> ports; // by path
    std::map<uintptr_t, std::shared_ptr<Handle>> handles;
    uintptr_t next_handle = 1;
};
Driver_state S;

std::vector<Port_info> List_ports()
{
    const char* named = std::getenv(Ports_variable);
    if (!named) return Ports_scan(Sysfs_root);
    std::vector<Port_info> ports;
    const std::string list = named;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string path = list.substr(start, end - start);
        Port_info info;
        if (!path.empty() && Port_describe(Sysfs_root, path, info)) ports.push_back(std::move(info));
        start = end + 1;
    }
    return ports;
}

// A call's hold on an open handle.
class Use {
public:
    explicit Use(FT_HANDLE handle)
    {
        std::lock_guard guard(S.lock);
        const auto it = S.handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == S.handles.end()) return;
        h_ = it->second;
        ++h_->users;
    }
    ~Use()
    {
        if (!h_) return;
        std::lock_guard guard(S.lock);
        if (--h_->users == 0) S.idle.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return h_ != nullptr; }
    Handle* operator->() const { return h_.get(); }
    Handle& operator*() const { return *h_; }

private:
    std::shared_ptr<Handle> h_;
};

// A failing call on an open port: ENODEV and ENXIO when the device went
// away, EIO when the tty hung up; the program's link ends on either.
FT_STATUS Call_status(int e)
{
    if (e == 0) return FT_OK;
    return e == ENODEV || e == ENXIO ? FT_DEVICE_NOT_FOUND : FT_IO_ERROR;
}

void Notify(Handle& h)
{
    Thread_name("ravik-serial");
    Notifier& n = h.notifier;
    for (;;) {
        const int e = Arrivals_wait(n.arrivals);
        std::lock_guard guard(n.lock);
        if (e == ECANCELED || n.closing) return;
        const bool hung_up = e != 0;
        if (n.event && ((n.mask & FT_EVENT_RXCHAR) || hung_up)) Event_signal(n.event);
        if (hung_up) return; // every later call fails: nothing more to tell
    }
}

// After a read: bytes it left behind came with an arrival already signalled
// and then taken as handled, so they are signalled again here, by the reader.
void Signal_left_bytes(Handle& h)
{
    std::lock_guard guard(h.notifier.lock);
    Notifier& n = h.notifier;
    uint32_t left = 0;
    if (n.event && (n.mask & FT_EVENT_RXCHAR) && Port_available(h.fd, left) == 0 && left > 0)
        Event_signal(n.event);
}

// Ends the notifier; after this no event of the handle is signalled. The
// handle's wake-up is signalled before.
void Stop_notifier(Handle& h)
{
    {
        std::lock_guard guard(h.notifier.lock);
        h.notifier.closing = true;
    }
    if (h.notifier.thread.joinable()) h.notifier.thread.join();
    if (h.notifier.arrivals >= 0) Arrivals_close(h.notifier.arrivals);
    h.notifier.arrivals = -1;
}

Handle::~Handle()
{
    if (!notifier.thread.joinable()) return;
    Wake_signal(wake);
    Stop_notifier(*this);
}

FT_STATUS Open_status(int e)
{
    switch (e) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return FT_DEVICE_NOT_FOUND;
    case EBUSY:
    case EACCES:
    case EPERM: return FT_DEVICE_NOT_OPENED;
    default: return FT_IO_ERROR;
    }
}

// Applies changed settings; they are kept only once the port took them.
template<typename Change> FT_STATUS Reconfigure(FT_HANDLE handle, Change change)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    Port_settings s;
    {
        std::lock_guard guard(S.lock);
        s = h->port->settings;
    }
    change(s);
    if (Port_configure(h->fd, s) != 0) return FT_IO_ERROR;
    std::lock_guard guard(S.lock);
    h->port->settings = s;
    return FT_OK;
}

FT_STATUS Set_line(FT_HANDLE handle, Port_line line, bool on)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    if (Port_set_line(h->fd, line, on) != 0) return FT_IO_ERROR;
    std::lock_guard guard(S.lock);
    Port_state& p = *h->port;
    (line == Port_line::dtr ? p.dtr_known : p.rts_known) = true;
    (line == Port_line::dtr ? p.dtr : p.rts) = on;
    return FT_OK;
}

// Moves n bytes, waiting for the port up to the time-out; a time-out is not
// an error, the count tells.
FT_STATUS Transfer(Handle& h, bool writing, uint8_t* data, size_t n, uint32_t& done)
{
    uint32_t timeout_ms;
    {
        std::lock_guard guard(S.lock);
        timeout_ms = writing ? h.port->write_ms : h.port->read_ms;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t total = 0;
    while (total < n) {
        size_t step = 0;
        const int e = writing ? Port_write(h.fd, data + total, n - total, step)
                              : Port_read(h.fd, data + total, n - total, step);
        total += step;
        done = static_cast<uint32_t>(total);
        if (e != 0) return Call_status(e);
        if (total == n) break;
        const auto left = deadline - Clock::now();
        if (left.count() <= 0) break;
        // A coarse system timer ends the wait at its next step.
        const int w = Port_wait(h.fd, h.wake, writing, Timer_rounded_ms(left));
        if (w == ECANCELED) return FT_INVALID_HANDLE; // closed by another thread
        if (w != 0 && w != ETIMEDOUT) return Call_status(w);
    }
    return FT_OK;
}

} // namespace

} // namespace ravik::serial

using namespace ravik::serial;

extern "C" {

FT_DRIVER_API FT_STATUS FT_CALL FT_CreateDeviceInfoList(uint32_t* count)
{
    if (!count) return FT_INVALID_PARAMETER;
    std::vector<Port_info> list = List_ports();
    std::lock_guard guard(S.lock);
    S.list = std::move(list);
    S.listed = true;
    *count = static_cast<uint32_t>(S.list.size());
    return FT_OK;
}

FT_DRIVER_API FT_STATUS FT_CALL FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count)
{
    if (!nodes || !count) return FT_INVALID_PARAMETER;
    std::lock_guard guard(S.lock);
    // The list of the last FT_CreateDeviceInfoList: the caller sized the table by it.
    for (size_t i = 0; i < S.list.size(); ++i) {
        const Port_info& p = S.list[i];
        FT_DEVICE_LIST_INFO_NODE& n = nodes[i];
        std::memset(&n, 0, sizeof n);
        const auto state = S.ports.find(p.path);
        n.Flags = state != S.ports.end() && state->second.open ? Flag_opened : 0;
        n.Type = p.type;
        n.ID = p.id;
        std::strncpy(n.SerialNumber, p.serial.c_str(), sizeof n.SerialNumber - 1);
        std::strncpy(n.Description, p.description.c_str(), sizeof n.Description - 1);
    }
    *count = static_cast<uint32_t>(S.list.size());
    return FT_OK;
}

FT_DRIVER_API FT_STATUS FT_CALL FT_GetDevicePath(int index, char* path, uint32_t size)
{
    if (!path || size == 0) return FT_INVALID_PARAMETER;
    std::lock_guard guard(S.lock);
    if (index < 0 || static_cast<size_t>(index) >= S.list.size()) return FT_DEVICE_NOT_FOUND;
    const std::string& name = S.list[static_cast<size_t>(index)].path;
    const size_t n = std::min<size_t>(name.size(), size - 1);
    std::memcpy(path, name.data(), n);
    path[n] = '\0';
    return FT_OK;
}

FT_DRIVER_API FT_STATUS FT_CALL FT_Open(int index, FT_HANDLE* handle)
{
    if (!handle) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    std::lock_guard guard(S.lock);
    if (!S.listed) {
        S.list = List_ports();
        S.listed = true;
    }
    if (index < 0 || static_cast<size_t>(index) >= S.list.size()) return FT_DEVICE_NOT_FOUND;
    const Port_info& info = S.list[static_cast<size_t>(index)];
    Port_state& port = S.ports[info.path];
    int fd = -1;
    if (const int e = Port_open(info.path.c_str(), fd)) {
        port.open_error = e;
        return Open_status(e);
    }
    int e = Port_configure(fd, port.settings);
    if (!e && port.dtr_known) e = Port_set_line(fd, Port_line::dtr, port.dtr);
    if (!e && port.rts_known) e = Port_set_line(fd, Port_line::rts, port.rts);
    int wake = -1;
    if (!e) e = Wake_create(wake);
    if (e) {
        Port_close(fd);
        port.open_error = e;
        return e == EBUSY ? FT_DEVICE_NOT_OPENED : FT_IO_ERROR;
    }
    port.open_error = 0;
    // ftdi_sio resets the chip's port at every open, which may clear the
    // event character: set it again (the latency timer stays with the kernel).
    if (port.event_char_known) Port_set_event_char(info.sysfs_dir, port.event_char);
    auto h = std::make_shared<Handle>();
    h->fd = fd;
    h->wake = wake;
    h->port = &port;
    h->sysfs_dir = info.sysfs_dir;
    const uintptr_t value = S.next_handle++;
    S.handles.emplace(value, std::move(h));
    port.open = true;
    *handle = reinterpret_cast<FT_HANDLE>(value);
    return FT_OK;
}

FT_DRIVER_API FT_STATUS FT_CALL FT_Close(FT_HANDLE handle)
{
    std::unique_lock guard(S.lock);
    const auto it = S.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == S.handles.end()) return FT_INVALID_HANDLE;
    const std::shared_ptr<Handle> h = it->second;
    S.handles.erase(it);
    Wake_signal(h->wake);
    S.idle.wait(guard, [&] { return h->users == 0; });
    h->port->open = false;
    guard.unlock();
    Stop_notifier(*h);
    Port_close(h->fd);
    Wake_close(h->wake);
    return FT_OK;
}

FT_DRIVER_API FT_STATUS FT_CALL FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    if (!got || (!buffer && count)) return FT_INVALID_PARAMETER;
    *got = 0;
    const FT_STATUS status = Transfer(*h, false, static_cast<uint8_t*>(buffer), count, *got);
    if (status == FT_OK) Signal_left_bytes(*h);
    return status;
}

FT_DRIVER_API FT_STATUS FT_CALL FT_Write(
    FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    if (!written || (!buffer && count)) return FT_INVALID_PARAMETER;
    *written = 0;
    // Transfer only reads from the buffer when writing.
    return Transfer(*h, true, static_cast<uint8_t*>(const_cast<void*>(buffer)), count, *written);
}

FT_DRIVER_API FT_STATUS FT_CALL FT_SetBaudRate(FT_HANDLE handle, uint32_t baud)
{
    if (baud == 0) return Use(handle) ? FT_INVALID_PARAMETER : FT_INVALID_HANDLE;
    return Reconfigure(handle, [&](Port_settings& s) { s.baud = baud; });
}

FT_DRIVER_API FT_STATUS FT_CALL FT_SetDataCharacteristics(
    FT_HANDLE handle, uint8_t bits, uint8_t stop, uint8_t parity)
{
    if ((bits != 7 && bits != 8) || (stop != 0 && stop != 2) || parity > 4)
        return Use(handle) ? FT_INVALID_PARAMETER : FT_INVALID_HANDLE;
    return Reconfigure(handle, [&](Port_settings& s) {
        s.bits = bits;
        s.stop = stop;
        s.parity = parity;
    });
}

FT_DRIVER_API FT_STATUS FT_CALL FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    std::lock_guard guard(S.lock);
    h->port->read_ms = read_ms;
    h->port->write_ms = write_ms;
    return FT_OK;
}

FT_DRIVER_API FT_STATUS FT_CALL FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff)
{
    // DTR/DSR flow control has no termios equivalent.
    if (flow != Flow_none && flow != Flow_rts_cts && flow != Flow_xon_xoff)
        return Use(handle) ? FT_INVALID_PARAMETER : FT_INVALID_HANDLE;
    return Reconfigure(handle, [&](Port_settings& s) {
        s.flow = flow;
        s.xon = xon;
        s.xoff = xoff;
    });
}

FT_DRIVER_API FT_STATUS FT_CALL FT_GetQueueStatus(FT_HANDLE handle, uint32_t* available)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    if (!available) return FT_INVALID_PARAMETER;
    *available = 0;
    return Call_status(Port_available(h->fd, *available));
}

FT_DRIVER_API FT_STATUS FT_CALL FT_Purge(FT_HANDLE handle, uint32_t mask)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    return Call_status(Port_purge(h->fd, mask & FT_PURGE_RX, mask & FT_PURGE_TX));
}

FT_DRIVER_API FT_STATUS FT_CALL FT_SetDtr(FT_HANDLE handle) { return Set_line(handle, Port_line::dtr, true); }

FT_DRIVER_API FT_STATUS FT_CALL FT_ClrDtr(FT_HANDLE handle)
{
    return Set_line(handle, Port_line::dtr, false);
}

FT_DRIVER_API FT_STATUS FT_CALL FT_SetRts(FT_HANDLE handle) { return Set_line(handle, Port_line::rts, true); }

FT_DRIVER_API FT_STATUS FT_CALL FT_ClrRts(FT_HANDLE handle)
{
    return Set_line(handle, Port_line::rts, false);
}

// Up to 1 ms: the low-latency flag first, which any user may set; sysfs
// (root's, unless a udev rule opens it) only when the flag is refused. A
// longer timer needs sysfs, and the flag cleared, which would override it.
// Non-zero when nothing took the setting.
FT_DRIVER_API FT_STATUS FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    if (ms <= 1) {
        if (Port_set_low_latency(h->fd, true) == 0) return FT_OK;
        return Port_set_latency(h->sysfs_dir, 1) == 0 ? FT_OK : FT_IO_ERROR;
    }
    if (Port_set_latency(h->sysfs_dir, ms) != 0) return FT_IO_ERROR;
    Port_set_low_latency(h->fd, false); // a port without the flag has nothing to clear
    return FT_OK;
}

// Through sysfs event_char only; the kernel offers no error character.
FT_DRIVER_API FT_STATUS FT_CALL FT_SetChars(
    FT_HANDLE handle, uint8_t event, uint8_t event_enabled, uint8_t /*error*/, uint8_t error_enabled)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    if (error_enabled) return FT_NOT_SUPPORTED;
    const unsigned value = (event_enabled ? 0x100u : 0u) | event;
    if (Port_set_event_char(h->sysfs_dir, value) != 0) return FT_IO_ERROR;
    std::lock_guard guard(S.lock);
    h->port->event_char_known = true;
    h->port->event_char = value;
    return FT_OK;
}

// What the last FT_Open of a listed port ran into, as errno.
FT_DRIVER_API FT_STATUS FT_CALL FT_GetOpenError(int index, uint32_t* error)
{
    if (!error) return FT_INVALID_PARAMETER;
    *error = 0;
    std::lock_guard guard(S.lock);
    if (index < 0 || static_cast<size_t>(index) >= S.list.size()) return FT_DEVICE_NOT_FOUND;
    const auto port = S.ports.find(S.list[static_cast<size_t>(index)].path);
    if (port != S.ports.end()) *error = static_cast<uint32_t>(port->second.open_error);
    return FT_OK;
}

// Signals the event when bytes arrive (FT_EVENT_RXCHAR) and, whatever the
// mask, when the port hangs up; a mask of 0 stops the signals.
FT_DRIVER_API FT_STATUS FT_CALL FT_SetEventNotification(FT_HANDLE handle, uint32_t mask, void* parameter)
{
    Use h(handle);
    if (!h) return FT_INVALID_HANDLE;
    if (!parameter && mask != 0) return FT_INVALID_PARAMETER;
    Notifier& n = h->notifier;
    std::lock_guard guard(n.lock);
    n.event = mask ? parameter : nullptr;
    n.mask = mask;
    if (n.event && !n.thread.joinable() && !n.closing) {
        if (Arrivals_create(h->fd, h->wake, n.arrivals) != 0) {
            n.event = nullptr;
            return FT_INSUFFICIENT_RESOURCES;
        }
        try {
            n.thread = std::thread(Notify, std::ref(*h));
        } catch (const std::system_error&) {
            Arrivals_close(n.arrivals);
            n.arrivals = -1;
            n.event = nullptr;
            return FT_INSUFFICIENT_RESOURCES;
        }
    }
    return FT_OK;
}

} // extern "C"
