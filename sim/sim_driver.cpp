// The driver surface of the simulated D2XX library: the exported FT_*
// entry points and the handles they take. Each call on a handle first
// brings its device up to now (sim_wire.cpp), then does its own work; a
// blocked FT_Read sleeps on the world's condition variable until its
// deadline or the device's next event, so nothing spins.
#include "sim_world.h"
#include "event_signal.h"
#include "ftd2xx_driver.h"

#include "sim_thread.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

namespace ravik::sim {

using namespace ravik::d2xx;

namespace {

bool Failing(const Sim_world& w, const char* name)
{
    const auto& f = w.config.faults.fail;
    return std::find(f.begin(), f.end(), name) != f.end();
}

void Write_flash_file(const Sim_world& w, int index, const Sim_device& d)
{
    if (w.config.flash_dir.empty() || !d.firmware.blocks_written) return;
    const std::string path = w.config.flash_dir + "/flash-" + std::to_string(index) + ".bin";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(
        reinterpret_cast<const char*>(d.firmware.memory.data()), std::streamsize(d.firmware.memory.size()));
}

int Device_of(const Sim_world& w, FT_HANDLE h)
{
    const auto it = w.handles.find(reinterpret_cast<uintptr_t>(h));
    return it == w.handles.end() ? -1 : it->second;
}

// Common frame of every call on a handle: validity, unplug, the fail fault,
// then the call's own work, then `anyway` (whatever the status), then the
// log line (args gets the bytes moved).
template<typename Body>
FT_STATUS On_handle(const char* name, FT_HANDLE h, std::string args, bool logged, Body body,
    void (*anyway)(Sim_device&) = nullptr)
{
    Sim_world& w = World();
    std::unique_lock<std::mutex> lock(w.lock);
    const uint64_t generation = w.generation;
    const int dev = Device_of(w, h);
    FT_STATUS status;
    if (dev < 0 || w.devices[dev].handle != reinterpret_cast<uintptr_t>(h)) {
        status = FT_INVALID_HANDLE;
    } else {
        Sim_device& d = w.devices[dev];
        const Tick now = Now(w);
        Device_advance(w, d, now);
        if (d.unplugged || Failing(w, name))
            status = FT_IO_ERROR;
        else
            status = body(w, dev, d, now, args, lock);
        if (anyway) anyway(d);
        // A wait in the body may have ended in a reset: the device is then another's.
        if (w.generation == generation) Notifier_settle(w, d);
    }
    if (logged && w.generation == generation) // a reset during a wait cleared the log
        Log_call(w, name, dev, args, int(status));
    return status;
}

template<typename Body> FT_STATUS Setting(const char* name, FT_HANDLE h, std::string args, Body body)
{
    return On_handle(name, h, std::move(args), true,
        [&](Sim_world& w, int, Sim_device& d, Tick, std::string&, std::unique_lock<std::mutex>&) {
            body(w, d);
            return FT_STATUS(FT_OK);
        });
}

// An unplugged device has nothing more to tell once its unplug was signalled.
bool Asks_events(const Sim_device& d)
{
    return d.handle != 0 && d.event != nullptr && d.event_mask != 0 && !d.unplug_signalled;
}

// The event to signal if the device has something to tell its host (a
// packet handed over, an unplug), else null; it is then told.
void* Due_event(Sim_device& d)
{
    bool due = false;
    if (d.wire.handed && (d.event_mask & FT_EVENT_RXCHAR)) due = true;
    d.wire.handed = false;
    if (d.unplugged && !d.unplug_signalled) {
        d.unplug_signalled = true;
        due = true; // every call fails from now on: whatever was asked, the host must look
    }
    return due ? d.event : nullptr;
}

// The notifier's thread body. Signals under the world's lock, so that no
// event is signalled after FT_Close returned; the host's waits never call
// into the driver while holding their event. It signals last, just before it
// lets the lock go, so that a woken host seldom finds the lock still held.
// Host calls hold the lock, so while one runs the notifier is waiting and
// `notifier_until` is its next look.
void Notify(Sim_world& w)
{
    Notifier_thread_setup();
    std::unique_lock<std::mutex> lock(w.lock);
    for (;;) {
        Tick next = Never;
        bool asked = false;
        void* due[Max_devices];
        int due_count = 0;
        const Tick now = Now(w);
        // Every device is brought up to now before any is looked at: a frame
        // one sends on the shared bus reaches the others.
        for (int i = 0; i < w.device_count; ++i)
            if (Asks_events(w.devices[i])) Device_advance(w, w.devices[i], now);
        for (int i = 0; i < w.device_count; ++i) {
            Sim_device& d = w.devices[i];
            if (!Asks_events(d)) continue;
            if (void* event = Due_event(d)) due[due_count++] = event;
            if (!Asks_events(d)) continue; // it told its unplug: nothing more to tell
            asked = true;
            next = std::min(next, Device_next_handover(w, d));
        }
        if (!asked || w.notifier_ending) {
            // Nothing after this touches the world; whoever joins the thread
            // finds the lock already let go.
            w.notifier_cpu_ended_ns += Thread_cpu_ns();
            w.notifier_running = false;
            w.notifier_alarm.Arm(Notifier_alarm::Time::max());
            for (int i = 0; i < due_count; ++i) Event_signal(due[i]);
            return;
        }
        w.notifier_until = next;
        w.notifier_alarm.Arm(next == Never ? Notifier_alarm::Time::max() : Real_time(w, next));
        for (int i = 0; i < due_count; ++i) Event_signal(due[i]);
        w.notifier_alarm.Wait(lock);
        ++w.notifier_wakeups;
    }
}

} // namespace

void Notifier_start(Sim_world& w, std::unique_lock<std::mutex>& lock)
{
    w.changed.wait(lock, [&] { return !w.notifier_joining; });
    if (w.notifier_running) return;
    if (w.notifier.joinable()) w.notifier.join(); // it ended on its own and takes the lock no more
    w.notifier_running = true;
    w.notifier_until = std::numeric_limits<Tick>::min(); // it looks at every device before it first sleeps
    w.notifier = std::thread(Notify, std::ref(w));
}

void Notifier_settle(Sim_world& w, Sim_device& d)
{
    if (!Asks_events(d)) return;
    if (void* event = Due_event(d)) Event_signal(event);
    if (!w.notifier_running || !Asks_events(d)) return;
    const Tick next = Device_next_handover(w, d);
    if (next >= w.notifier_until) return;
    w.notifier_until = next;
    w.notifier_alarm.Bring_forward(Real_time(w, next));
}

void Notifier_rouse(Sim_world& w)
{
    if (w.notifier_running) w.notifier_alarm.Ring();
}

void Notifier_join_if_idle(Sim_world& w)
{
    std::unique_lock<std::mutex> lock(w.lock);
    w.changed.wait(lock, [&] { return !w.notifier_joining; });
    if (!w.notifier.joinable()) return;
    if (w.notifier_running) {
        for (int i = 0; i < w.device_count; ++i)
            if (Asks_events(w.devices[i])) return;
        w.notifier_ending = true;
        w.notifier_alarm.Ring();
    }
    std::thread ending = std::move(w.notifier);
    w.notifier_joining = true;
    lock.unlock();
    ending.join();
    lock.lock();
    w.notifier_joining = false;
    w.notifier_ending = false;
    w.changed.notify_all();
}

} // namespace ravik::sim

using namespace ravik::sim;

extern "C" {

FT_STATUS FT_CALL FT_CreateDeviceInfoList(uint32_t* count)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    FT_STATUS status = FT_OK;
    if (Failing(w, "FT_CreateDeviceInfoList"))
        status = FT_IO_ERROR;
    else if (!count)
        status = FT_INVALID_PARAMETER;
    else
        *count = uint32_t(w.device_count);
    Log_call(w, "FT_CreateDeviceInfoList", No_device, "", int(status));
    return status;
}

FT_STATUS FT_CALL FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    FT_STATUS status = FT_OK;
    if (Failing(w, "FT_GetDeviceInfoList")) {
        status = FT_IO_ERROR;
    } else if (!count || (!nodes && w.device_count > 0)) {
        status = FT_INVALID_PARAMETER;
    } else {
        for (int i = 0; i < w.device_count; ++i) {
            const int device = Listed_device(w.config, i);
            const Sim_device& d = w.devices[device];
            FT_DEVICE_LIST_INFO_NODE& n = nodes[i];
            std::memset(&n, 0, sizeof n);
            n.Flags = d.handle ? 1 : 0;
            n.Type = 5; // FT232R
            n.ID = 0x04036001;
            n.LocId = 0x1001 + uint32_t(device); // the device's USB port: it goes with the device
            std::strncpy(n.SerialNumber, d.serial.c_str(), sizeof n.SerialNumber - 1);
            std::strncpy(n.Description, d.description.c_str(), sizeof n.Description - 1);
            n.ftHandle = reinterpret_cast<FT_HANDLE>(d.handle);
        }
        *count = uint32_t(w.device_count);
    }
    Log_call(w, "FT_GetDeviceInfoList", No_device, "", int(status));
    return status;
}

FT_STATUS FT_CALL FT_Open(int index, FT_HANDLE* handle)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    FT_STATUS status = FT_OK;
    if (Failing(w, "FT_Open")) {
        status = FT_IO_ERROR;
    } else if (!handle) {
        status = FT_INVALID_PARAMETER;
    } else if (index < 0 || index >= w.device_count) {
        status = FT_DEVICE_NOT_FOUND;
    } else {
        const int device = Listed_device(w.config, index);
        Sim_device& d = w.devices[device];
        const Tick now = Now(w);
        Device_advance(w, d, now);
        if (d.unplugged) {
            status = FT_DEVICE_NOT_FOUND;
        } else if (d.handle) {
            status = FT_DEVICE_NOT_OPENED; // the chip is exclusive
        } else {
            d.handle = w.next_handle;
            w.next_handle += 0x10;
            w.handles[d.handle] = device;
            *handle = reinterpret_cast<FT_HANDLE>(d.handle);
            if (!d.opened_once && w.config.faults.unplug_after_s >= 0)
                d.unplug_at = now + Tick(w.config.faults.unplug_after_s * 1e9);
            d.opened_once = true;
        }
    }
    Log_call(w, "FT_Open", index, "", int(status));
    return status;
}

// The host gives its event up with the call even when it fails (an unplugged
// device): the notifier never signals an event its host may have freed.
FT_STATUS FT_CALL FT_Close(FT_HANDLE handle)
{
    const FT_STATUS status = On_handle(
        "FT_Close", handle, "", true,
        [](Sim_world& w, int dev, Sim_device& d, Tick, std::string&, std::unique_lock<std::mutex>&) {
            Write_flash_file(w, dev, d);
            Wire_drop_host_bound(d.wire);
            d.handle = 0;
            w.changed.notify_all();
            return FT_STATUS(FT_OK);
        },
        [](Sim_device& d) {
            d.event = nullptr;
            d.event_mask = 0;
            Notifier_rouse(World()); // it ends once no device asks
        });
    Notifier_join_if_idle(World());
    return status;
}

FT_STATUS FT_CALL FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got)
{
    if (got) *got = 0;
    return On_handle("FT_Read", handle, "", true,
        [&](Sim_world& w, int, Sim_device& d, Tick now, std::string& args,
            std::unique_lock<std::mutex>& lock) {
            if (!got || (!buffer && count > 0)) return FT_STATUS(FT_INVALID_PARAMETER);
            uint8_t* out = static_cast<uint8_t*>(buffer);
            const uint64_t generation = w.generation;
            const uintptr_t h = d.handle;
            const Tick deadline = now + Tick(d.read_timeout_ms) * Ms;
            FT_STATUS status = FT_OK;
            for (;;) {
                *got += Wire_take(d.wire, out + *got, count - *got);
                if (*got == count || now >= deadline) break;
                w.changed.wait_until(lock, Real_time(w, std::min(deadline, Device_next_event(d))));
                if (w.generation != generation || d.handle != h) {
                    status = FT_INVALID_HANDLE;
                    break;
                }
                now = Now(w);
                Device_advance(w, d, now);
                if (d.unplugged) {
                    status = FT_IO_ERROR;
                    break;
                }
            }
            if (w.log) Append_hex(args, out, *got); // only a written log shows the bytes
            return status;
        });
}

FT_STATUS FT_CALL FT_Write(FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written)
{
    if (written) *written = 0;
    return On_handle("FT_Write", handle, "", true,
        [&](Sim_world& w, int, Sim_device& d, Tick now, std::string& args, std::unique_lock<std::mutex>&) {
            if (!written || (!buffer && count > 0)) return FT_STATUS(FT_INVALID_PARAMETER);
            const uint8_t* in = static_cast<const uint8_t*>(buffer);
            Log_host_written(d.host_written, in, count);
            Wire_from_host(w, d.wire, in, count, now);
            // Without a wire model the reply is ready when this returns.
            Device_advance(w, d, now);
            *written = count;
            if (w.log) Append_hex(args, in, count);
            w.changed.notify_all();
            return FT_STATUS(FT_OK);
        });
}

FT_STATUS FT_CALL FT_SetBaudRate(FT_HANDLE handle, uint32_t baud)
{
    return Setting(
        "FT_SetBaudRate", handle, Numbers({baud}), [&](Sim_world&, Sim_device& d) { d.baud_rate = baud; });
}

FT_STATUS FT_CALL FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t bits, uint8_t stop, uint8_t parity)
{
    return Setting(
        "FT_SetDataCharacteristics", handle, Numbers({bits, stop, parity}), [&](Sim_world&, Sim_device& d) {
            d.bits = bits;
            d.stop = stop;
            d.parity = parity;
        });
}

FT_STATUS FT_CALL FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms)
{
    return Setting("FT_SetTimeouts", handle, Numbers({read_ms, write_ms}), [&](Sim_world&, Sim_device& d) {
        d.read_timeout_ms = read_ms;
        d.write_timeout_ms = write_ms;
    });
}

FT_STATUS FT_CALL FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff)
{
    return Setting("FT_SetFlowControl", handle, Numbers({flow, xon, xoff}), [&](Sim_world&, Sim_device& d) {
        d.flow = flow;
        d.xon = xon;
        d.xoff = xoff;
    });
}

FT_STATUS FT_CALL FT_GetQueueStatus(FT_HANDLE handle, uint32_t* available)
{
    if (available) *available = 0;
    return On_handle("FT_GetQueueStatus", handle, "", false,
        [&](Sim_world&, int, Sim_device& d, Tick, std::string&, std::unique_lock<std::mutex>&) {
            if (!available) return FT_STATUS(FT_INVALID_PARAMETER);
            *available = Wire_waiting(d.wire);
            return FT_STATUS(FT_OK);
        });
}

FT_STATUS FT_CALL FT_Purge(FT_HANDLE handle, uint32_t mask)
{
    return Setting("FT_Purge", handle, Numbers({mask}),
        [&](Sim_world&, Sim_device& d) { Wire_purge(d.wire, mask & FT_PURGE_RX, mask & FT_PURGE_TX); });
}

FT_STATUS FT_CALL FT_SetDtr(FT_HANDLE handle)
{
    return Setting("FT_SetDtr", handle, "", [](Sim_world&, Sim_device& d) { d.dtr = true; });
}

FT_STATUS FT_CALL FT_ClrDtr(FT_HANDLE handle)
{
    return Setting("FT_ClrDtr", handle, "", [](Sim_world&, Sim_device& d) { d.dtr = false; });
}

FT_STATUS FT_CALL FT_SetRts(FT_HANDLE handle)
{
    return Setting("FT_SetRts", handle, "", [](Sim_world&, Sim_device& d) { d.rts = true; });
}

FT_STATUS FT_CALL FT_ClrRts(FT_HANDLE handle)
{
    return Setting("FT_ClrRts", handle, "", [](Sim_world&, Sim_device& d) { d.rts = false; });
}

FT_STATUS FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms)
{
    return On_handle("FT_SetLatencyTimer", handle, Numbers({ms}), true,
        [&](Sim_world& w, int, Sim_device& d, Tick now, std::string&, std::unique_lock<std::mutex>&) {
            Wire_set_latency(w, d.wire, ms, now);
            w.changed.notify_all(); // a waiting reader's next packet moved
            return FT_STATUS(FT_OK);
        });
}

FT_STATUS FT_CALL FT_SetChars(
    FT_HANDLE handle, uint8_t event, uint8_t event_enabled, uint8_t error, uint8_t error_enabled)
{
    return Setting("FT_SetChars", handle, Numbers({event, event_enabled, error, error_enabled}),
        [&](Sim_world&, Sim_device& d) {
            Wire_set_chars(d.wire, event, event_enabled != 0, error, error_enabled != 0);
        });
}

FT_STATUS FT_CALL FT_SetEventNotification(FT_HANDLE handle, uint32_t mask, void* parameter)
{
    return On_handle("FT_SetEventNotification", handle, Numbers({mask}), true,
        [&](Sim_world& w, int, Sim_device& d, Tick, std::string&, std::unique_lock<std::mutex>& lock) {
            if (!parameter && mask != 0) return FT_STATUS(FT_INVALID_PARAMETER);
            d.event = parameter;
            d.event_mask = mask;
            d.wire.handed = false;
            if (Asks_events(d)) Notifier_start(w, lock);
            Notifier_rouse(w);
            return FT_STATUS(FT_OK);
        });
}

} // extern "C"
