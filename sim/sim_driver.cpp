// The simulated D2XX driver: handles, the two directions of the serial wire
// (baud model, FTDI latency timer), the call log and the control interface.
//
// The world is advanced lazily: every call first plays the events that are
// due by now (bytes reaching the device or the chip, latency flushes,
// traffic ticks, unplug) in time order, each at its own virtual time. A
// blocked FT_Read sleeps on the condition variable until its deadline or
// the next event, so nothing spins and no thread runs in the background.
#include "sim/engine/sim_config.h"
#include "sim/engine/sim_firmware.h"
#include "device_access/ftd2xx_driver.h"
#include "sim/ravik_sim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Tick = int64_t; // ns on the simulator's clock
constexpr Tick Never = INT64_MAX;
constexpr Tick Ms = 1000000;
constexpr size_t Chip_threshold = 62;    // a full USB packet less its two status bytes
constexpr size_t Readable_limit = 65536; // driver buffer; the excess is lost
constexpr size_t Delivery_limit = size_t(1) << 22;
constexpr int No_device = INT_MIN;

struct Host_byte {
    Tick at;
    uint32_t first_sequence;
    uint32_t records; // non-zero on the last byte of a traffic frame
    uint8_t value;
};

struct To_device {
    Tick at;
    uint8_t value;
};

struct Sim_device {
    std::string description;
    std::string serial;
    // Port settings: kept across close and reopen, as on the chip.
    uint32_t baud_rate;
    uint8_t bits, stop, parity;
    uint32_t read_timeout_ms, write_timeout_ms;
    uint16_t flow;
    uint8_t xon, xoff;
    bool dtr, rts;
    uint32_t latency_ms;

    uintptr_t handle; // the open handle, 0 when closed
    bool opened_once;
    bool unplugged;
    Tick unplug_at;

    std::vector<uint8_t> host_written;
    std::deque<To_device> to_device; // host bytes still on the wire
    Tick host_wire_free;
    std::deque<Host_byte> on_wire; // device bytes still on the wire
    Tick device_wire_free;
    std::deque<Host_byte> chip; // waiting for the latency timer
    Tick chip_first;            // arrival of the oldest of them
    std::deque<uint8_t> readable;

    Sim_firmware firmware;
    Fault_counters counters;

    bool traffic_active;
    Tick traffic_origin;
    uint64_t traffic_tick; // next tick, in ms from the origin
    uint64_t traffic_made; // records made (or lost) since the origin
};

struct Sim_state {
    std::mutex lock;
    std::condition_variable changed; // bytes, clock or handles moved
    Sim_config config;
    uint64_t generation = 0; // bumped by each reset
    Tick clock_offset = 0;
    Tick clock_origin = 0; // device clock zero
    int device_count = 0;
    Sim_device devices[Max_devices];
    std::map<uintptr_t, int> handles; // every handle issued since reset
    uintptr_t next_handle = 0x5A0000; // never reused, not even across resets
    std::FILE* log = nullptr;
    std::vector<uint64_t> delivery;
};

const char* Get_env(const char* name) { return std::getenv(name); }

Tick Now(const Sim_state& s)
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() + s.clock_offset;
}

std::chrono::steady_clock::time_point Real_time(const Sim_state& s, Tick t)
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t - s.clock_offset));
}

Tick Byte_time(const Sim_state& s) { return s.config.baud ? Tick(10e9 / s.config.baud + 0.5) : 0; }

uint32_t Device_ms(const Sim_state& s, Tick t) { return uint32_t((t - s.clock_origin) / Ms); }

void Device_init(Sim_device& d, int index, const Sim_config& config)
{
    const char letter = char('A' + index);
    d.description = std::string("RAVIK USB-CAN ") + letter;
    d.serial = std::string("RVK0000") + letter;
    d.baud_rate = 9600;
    d.bits = 8;
    d.stop = 0;
    d.parity = 0;
    d.read_timeout_ms = 0;
    d.write_timeout_ms = 0;
    d.flow = 0;
    d.xon = 0x11;
    d.xoff = 0x13;
    d.dtr = d.rts = false;
    d.latency_ms = config.latency_ms;
    d.handle = 0;
    d.opened_once = false;
    d.unplugged = false;
    d.unplug_at = Never;
    d.host_written.clear();
    d.to_device.clear();
    d.host_wire_free = 0;
    d.on_wire.clear();
    d.device_wire_free = 0;
    d.chip.clear();
    d.chip_first = 0;
    d.readable.clear();
    Firmware_init(d.firmware, config.faults.version.value_or(Firmware_version), config.loopback);
    d.counters = {};
    d.traffic_active = false;
    d.traffic_origin = 0;
    d.traffic_tick = 0;
    d.traffic_made = 0;
}

void Reset(Sim_state& s)
{
    ++s.generation;
    s.config = Config_read(Get_env);
    s.clock_origin = Now(s);
    s.device_count = s.config.devices;
    for (int i = 0; i < Max_devices; ++i) Device_init(s.devices[i], i, s.config);
    s.handles.clear();
    s.delivery.clear();
    if (s.log) std::fclose(s.log);
    s.log = s.config.log_path.empty() ? nullptr : std::fopen(s.config.log_path.c_str(), "w");
    s.changed.notify_all();
}

// Never freed: other threads may still call in while the process exits.
Sim_state& Make_state()
{
    Sim_state* s = new Sim_state;
    Reset(*s);
    return *s;
}
Sim_state& S = Make_state(); // the environment is read when the library loads

void Log(Sim_state& s, const char* name, int dev, const std::string& args, FT_STATUS status)
{
    if (!s.log) return;
    std::string line = name;
    if (dev != No_device) line += ' ' + std::to_string(dev);
    line += args;
    line += " = " + std::to_string(status) + '\n';
    std::fputs(line.c_str(), s.log);
    std::fflush(s.log);
}

void Append_hex(std::string& args, const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        args += ' ';
        args += digits[bytes[i] >> 4];
        args += digits[bytes[i] & 0x0F];
    }
}

bool Failing(const Sim_state& s, const char* name)
{
    const auto& f = s.config.faults.fail;
    return std::find(f.begin(), f.end(), name) != f.end();
}

void Drop_host_bound(Sim_device& d)
{
    d.on_wire.clear();
    d.chip.clear();
    d.readable.clear();
}

// ---- device -> host ----

void To_readable(Sim_state& s, Sim_device& d, const Host_byte& b, Tick t)
{
    if (d.readable.size() >= Readable_limit) return;
    d.readable.push_back(b.value);
    for (uint32_t i = 0; i < b.records; ++i) {
        const uint64_t seq = uint64_t(b.first_sequence) + i;
        if (seq >= Delivery_limit) break;
        if (s.delivery.size() <= seq) s.delivery.resize(seq + 1, 0);
        s.delivery[seq] = uint64_t(t);
    }
}

void Flush_chip(Sim_state& s, Sim_device& d, Tick t)
{
    for (const Host_byte& b : d.chip) To_readable(s, d, b, t);
    d.chip.clear();
}

void Arrive_at_chip(Sim_state& s, Sim_device& d, const Host_byte& b, Tick t)
{
    if (d.chip.empty()) d.chip_first = t;
    d.chip.push_back(b);
    if (d.latency_ms == 0 || d.chip.size() >= Chip_threshold) Flush_chip(s, d, t);
}

// The device starts sending a reply at time t; it follows whatever is
// still on the wire. Lost while no handle is open.
void Send_to_host(Sim_state& s, Sim_device& d, const Firmware_reply& r, Tick t)
{
    if (d.handle == 0 || d.unplugged || r.bytes.empty()) return;
    const Tick byte_time = Byte_time(s);
    for (size_t i = 0; i < r.bytes.size(); ++i) {
        const bool last = i + 1 == r.bytes.size();
        const Tick at = std::max(t, d.device_wire_free) + byte_time;
        d.device_wire_free = at;
        d.on_wire.push_back({at, last ? r.first_sequence : 0, last ? r.records : 0, r.bytes[i]});
    }
}

void Emit(Sim_state& s, Sim_device& d, Firmware_output& out, Tick t)
{
    for (Firmware_reply& r : out)
        if (Faults_apply(s.config.faults, d.counters, r.bytes)) Send_to_host(s, d, r, t);
}

// ---- unasked traffic ----

Tick Traffic_time(const Sim_device& d, uint64_t tick) { return d.traffic_origin + Tick(tick) * Ms; }

uint64_t Traffic_due(const Sim_state& s, uint64_t tick)
{
    return uint64_t(s.config.traffic_rate * double(tick) / 1000.0 + 1e-9);
}

void Traffic_start(Sim_state& s, Sim_device& d, Tick t)
{
    if (s.config.traffic_rate <= 0) return;
    d.traffic_active = true;
    d.traffic_origin = t;
    d.traffic_made = 0;
    d.traffic_tick = std::max<uint64_t>(1, uint64_t(std::ceil(1000.0 / s.config.traffic_rate - 1e-9)));
}

// Every due record goes out as soon as the wire is free, up to a frame's
// worth per millisecond; while the port is closed they are lost.
void Traffic_step(Sim_state& s, Sim_device& d)
{
    if (!d.firmware.connected) {
        d.traffic_active = false;
        return;
    }
    const uint64_t k = d.traffic_tick;
    const Tick t = Traffic_time(d, k);
    uint64_t due = Traffic_due(s, k) - std::min(Traffic_due(s, k), d.traffic_made);
    if (due > 0 && d.handle == 0) {
        d.traffic_made += due;
        d.firmware.traffic_sequence += uint32_t(due);
        due = 0;
    } else if (due > 0 && d.device_wire_free <= t) {
        const uint32_t n = uint32_t(std::min<uint64_t>(due, Records_per_frame));
        Firmware_output out;
        Firmware_traffic(d.firmware, n, Device_ms(s, t), out);
        d.traffic_made += n;
        due -= n;
        Emit(s, d, out, t);
    }
    uint64_t next;
    if (due > 0) {
        next = uint64_t((d.device_wire_free - d.traffic_origin + Ms - 1) / Ms);
    } else {
        next = uint64_t(std::ceil(double(d.traffic_made + 1) * 1000.0 / s.config.traffic_rate - 1e-9));
    }
    d.traffic_tick = std::max(k + 1, next);
}

// ---- the clock ----

Tick Next_event(const Sim_device& d)
{
    Tick t = Never;
    if (!d.to_device.empty()) t = std::min(t, d.to_device.front().at);
    if (!d.on_wire.empty()) t = std::min(t, d.on_wire.front().at);
    if (!d.chip.empty()) t = std::min(t, d.chip_first + Tick(d.latency_ms) * Ms);
    if (d.traffic_active) t = std::min(t, Traffic_time(d, d.traffic_tick));
    if (!d.unplugged) t = std::min(t, d.unplug_at);
    return t;
}

void Device_receive(Sim_state& s, Sim_device& d, uint8_t byte, Tick t)
{
    if (s.config.faults.silent) return;
    const bool was_connected = d.firmware.connected;
    Firmware_output out;
    Firmware_receive(d.firmware, byte, Device_ms(s, t), out);
    if (d.firmware.connected && !was_connected) Traffic_start(s, d, t);
    Emit(s, d, out, t);
}

void Unplug(Sim_device& d)
{
    d.unplugged = true;
    d.to_device.clear();
    Drop_host_bound(d);
    d.traffic_active = false;
}

// Plays every event due by `now`, earliest first.
void Advance(Sim_state& s, Sim_device& d, Tick now)
{
    for (;;) {
        const Tick t = Next_event(d);
        if (t > now) return;
        if (!d.to_device.empty() && d.to_device.front().at == t) {
            const uint8_t b = d.to_device.front().value;
            d.to_device.pop_front();
            Device_receive(s, d, b, t);
        } else if (!d.on_wire.empty() && d.on_wire.front().at == t) {
            const Host_byte b = d.on_wire.front();
            d.on_wire.pop_front();
            Arrive_at_chip(s, d, b, t);
        } else if (!d.chip.empty() && d.chip_first + Tick(d.latency_ms) * Ms == t) {
            Flush_chip(s, d, t);
        } else if (d.traffic_active && Traffic_time(d, d.traffic_tick) == t) {
            Traffic_step(s, d);
        } else {
            Unplug(d);
        }
    }
}

void Write_flash_file(const Sim_state& s, int index, const Sim_device& d)
{
    if (s.config.flash_dir.empty() || !d.firmware.blocks_written) return;
    const std::string path = s.config.flash_dir + "/flash-" + std::to_string(index) + ".bin";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(
        reinterpret_cast<const char*>(d.firmware.memory.data()), std::streamsize(d.firmware.memory.size()));
}

int Device_of(const Sim_state& s, FT_HANDLE h)
{
    const auto it = s.handles.find(reinterpret_cast<uintptr_t>(h));
    return it == s.handles.end() ? -1 : it->second;
}

// Common frame of every call on a handle: validity, unplug, the fail fault,
// then the call's own work, then the log line (args gets the bytes moved).
template<typename Body>
FT_STATUS On_handle(const char* name, FT_HANDLE h, std::string args, bool logged, Body body)
{
    std::unique_lock<std::mutex> lock(S.lock);
    const uint64_t generation = S.generation;
    const int dev = Device_of(S, h);
    FT_STATUS status;
    if (dev < 0 || S.devices[dev].handle != reinterpret_cast<uintptr_t>(h)) {
        status = FT_INVALID_HANDLE;
    } else {
        Sim_device& d = S.devices[dev];
        const Tick now = Now(S);
        Advance(S, d, now);
        if (d.unplugged || Failing(S, name))
            status = FT_IO_ERROR;
        else
            status = body(dev, d, now, args, lock);
    }
    if (logged && S.generation == generation) // a reset during a wait cleared the log
        Log(S, name, dev, args, status);
    return status;
}

template<typename Body> FT_STATUS Setting(const char* name, FT_HANDLE h, std::string args, Body body)
{
    return On_handle(name, h, std::move(args), true,
        [&](int, Sim_device& d, Tick, std::string&, std::unique_lock<std::mutex>&) {
            body(d);
            return FT_STATUS(FT_OK);
        });
}

std::string Numbers(std::initializer_list<uint64_t> values)
{
    std::string s;
    for (uint64_t v : values) s += ' ' + std::to_string(v);
    return s;
}

Sim_device* Control_device(int device)
{
    if (device < 0 || device >= S.device_count) return nullptr;
    Sim_device& d = S.devices[device];
    Advance(S, d, Now(S));
    return &d;
}

} // namespace

// ---- D2XX entry points ----

extern "C" {

FT_STATUS FT_CALL FT_CreateDeviceInfoList(uint32_t* count)
{
    std::lock_guard<std::mutex> lock(S.lock);
    FT_STATUS status = FT_OK;
    if (Failing(S, "FT_CreateDeviceInfoList"))
        status = FT_IO_ERROR;
    else if (!count)
        status = FT_INVALID_PARAMETER;
    else
        *count = uint32_t(S.device_count);
    Log(S, "FT_CreateDeviceInfoList", No_device, "", status);
    return status;
}

FT_STATUS FT_CALL FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count)
{
    std::lock_guard<std::mutex> lock(S.lock);
    FT_STATUS status = FT_OK;
    if (Failing(S, "FT_GetDeviceInfoList")) {
        status = FT_IO_ERROR;
    } else if (!count || (!nodes && S.device_count > 0)) {
        status = FT_INVALID_PARAMETER;
    } else {
        for (int i = 0; i < S.device_count; ++i) {
            const Sim_device& d = S.devices[i];
            FT_DEVICE_LIST_INFO_NODE& n = nodes[i];
            std::memset(&n, 0, sizeof n);
            n.Flags = d.handle ? 1 : 0;
            n.Type = 5; // FT232R
            n.ID = 0x04036001;
            n.LocId = 0x1001 + uint32_t(i);
            std::strncpy(n.SerialNumber, d.serial.c_str(), sizeof n.SerialNumber - 1);
            std::strncpy(n.Description, d.description.c_str(), sizeof n.Description - 1);
            n.ftHandle = reinterpret_cast<FT_HANDLE>(d.handle);
        }
        *count = uint32_t(S.device_count);
    }
    Log(S, "FT_GetDeviceInfoList", No_device, "", status);
    return status;
}

FT_STATUS FT_CALL FT_Open(int index, FT_HANDLE* handle)
{
    std::lock_guard<std::mutex> lock(S.lock);
    FT_STATUS status = FT_OK;
    if (Failing(S, "FT_Open")) {
        status = FT_IO_ERROR;
    } else if (!handle) {
        status = FT_INVALID_PARAMETER;
    } else if (index < 0 || index >= S.device_count) {
        status = FT_DEVICE_NOT_FOUND;
    } else {
        Sim_device& d = S.devices[index];
        const Tick now = Now(S);
        Advance(S, d, now);
        if (d.unplugged) {
            status = FT_DEVICE_NOT_FOUND;
        } else if (d.handle) {
            status = FT_DEVICE_NOT_OPENED; // the chip is exclusive
        } else {
            d.handle = S.next_handle;
            S.next_handle += 0x10;
            S.handles[d.handle] = index;
            *handle = reinterpret_cast<FT_HANDLE>(d.handle);
            if (!d.opened_once && S.config.faults.unplug_after_s >= 0)
                d.unplug_at = now + Tick(S.config.faults.unplug_after_s * 1e9);
            d.opened_once = true;
        }
    }
    Log(S, "FT_Open", index, "", status);
    return status;
}

FT_STATUS FT_CALL FT_Close(FT_HANDLE handle)
{
    return On_handle("FT_Close", handle, "", true,
        [](int dev, Sim_device& d, Tick, std::string&, std::unique_lock<std::mutex>&) {
            Write_flash_file(S, dev, d);
            Drop_host_bound(d);
            d.handle = 0;
            S.changed.notify_all();
            return FT_STATUS(FT_OK);
        });
}

FT_STATUS FT_CALL FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got)
{
    if (got) *got = 0;
    return On_handle("FT_Read", handle, "", true,
        [&](int, Sim_device& d, Tick now, std::string& args, std::unique_lock<std::mutex>& lock) {
            if (!got || (!buffer && count > 0)) return FT_STATUS(FT_INVALID_PARAMETER);
            uint8_t* out = static_cast<uint8_t*>(buffer);
            const uint64_t generation = S.generation;
            const uintptr_t h = d.handle;
            const Tick deadline = now + Tick(d.read_timeout_ms) * Ms;
            FT_STATUS status = FT_OK;
            for (;;) {
                while (*got < count && !d.readable.empty()) {
                    out[(*got)++] = d.readable.front();
                    d.readable.pop_front();
                }
                if (*got == count || now >= deadline) break;
                S.changed.wait_until(lock, Real_time(S, std::min(deadline, Next_event(d))));
                if (S.generation != generation || d.handle != h) {
                    status = FT_INVALID_HANDLE;
                    break;
                }
                now = Now(S);
                Advance(S, d, now);
                if (d.unplugged) {
                    status = FT_IO_ERROR;
                    break;
                }
            }
            Append_hex(args, out, *got);
            return status;
        });
}

FT_STATUS FT_CALL FT_Write(FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written)
{
    if (written) *written = 0;
    return On_handle("FT_Write", handle, "", true,
        [&](int, Sim_device& d, Tick now, std::string& args, std::unique_lock<std::mutex>&) {
            if (!written || (!buffer && count > 0)) return FT_STATUS(FT_INVALID_PARAMETER);
            const uint8_t* in = static_cast<const uint8_t*>(buffer);
            const Tick byte_time = Byte_time(S);
            d.host_written.insert(d.host_written.end(), in, in + count);
            for (uint32_t i = 0; i < count; ++i) {
                const Tick at = std::max(now, d.host_wire_free) + byte_time;
                d.host_wire_free = at;
                d.to_device.push_back({at, in[i]});
            }
            // Without a wire model the reply is ready when this returns.
            Advance(S, d, now);
            *written = count;
            Append_hex(args, in, count);
            S.changed.notify_all();
            return FT_STATUS(FT_OK);
        });
}

FT_STATUS FT_CALL FT_SetBaudRate(FT_HANDLE handle, uint32_t baud)
{
    return Setting("FT_SetBaudRate", handle, Numbers({baud}), [&](Sim_device& d) { d.baud_rate = baud; });
}

FT_STATUS FT_CALL FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t bits, uint8_t stop, uint8_t parity)
{
    return Setting("FT_SetDataCharacteristics", handle, Numbers({bits, stop, parity}), [&](Sim_device& d) {
        d.bits = bits;
        d.stop = stop;
        d.parity = parity;
    });
}

FT_STATUS FT_CALL FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms)
{
    return Setting("FT_SetTimeouts", handle, Numbers({read_ms, write_ms}), [&](Sim_device& d) {
        d.read_timeout_ms = read_ms;
        d.write_timeout_ms = write_ms;
    });
}

FT_STATUS FT_CALL FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff)
{
    return Setting("FT_SetFlowControl", handle, Numbers({flow, xon, xoff}), [&](Sim_device& d) {
        d.flow = flow;
        d.xon = xon;
        d.xoff = xoff;
    });
}

FT_STATUS FT_CALL FT_GetQueueStatus(FT_HANDLE handle, uint32_t* available)
{
    if (available) *available = 0;
    return On_handle("FT_GetQueueStatus", handle, "", false,
        [&](int, Sim_device& d, Tick, std::string&, std::unique_lock<std::mutex>&) {
            if (!available) return FT_STATUS(FT_INVALID_PARAMETER);
            *available = uint32_t(d.readable.size());
            return FT_STATUS(FT_OK);
        });
}

FT_STATUS FT_CALL FT_Purge(FT_HANDLE handle, uint32_t mask)
{
    return Setting("FT_Purge", handle, Numbers({mask}), [&](Sim_device& d) {
        if (mask & FT_PURGE_RX) {
            d.chip.clear();
            d.readable.clear();
        }
        if (mask & FT_PURGE_TX) {
            d.to_device.clear();
            d.host_wire_free = 0;
        }
    });
}

FT_STATUS FT_CALL FT_SetDtr(FT_HANDLE handle)
{
    return Setting("FT_SetDtr", handle, "", [](Sim_device& d) { d.dtr = true; });
}

FT_STATUS FT_CALL FT_ClrDtr(FT_HANDLE handle)
{
    return Setting("FT_ClrDtr", handle, "", [](Sim_device& d) { d.dtr = false; });
}

FT_STATUS FT_CALL FT_SetRts(FT_HANDLE handle)
{
    return Setting("FT_SetRts", handle, "", [](Sim_device& d) { d.rts = true; });
}

FT_STATUS FT_CALL FT_ClrRts(FT_HANDLE handle)
{
    return Setting("FT_ClrRts", handle, "", [](Sim_device& d) { d.rts = false; });
}

FT_STATUS FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms)
{
    return Setting("FT_SetLatencyTimer", handle, Numbers({ms}), [&](Sim_device& d) {
        d.latency_ms = ms;
        S.changed.notify_all(); // a waiting reader's next flush moved
    });
}

// ---- control interface ----

void ravik_sim_reset(void)
{
    std::lock_guard<std::mutex> lock(S.lock);
    Reset(S);
}

size_t ravik_sim_flash(int device, uint8_t* out, size_t size)
{
    std::lock_guard<std::mutex> lock(S.lock);
    Sim_device* d = Control_device(device);
    if (!d || !out) return 0;
    const size_t n = std::min(size, d->firmware.memory.size());
    std::memcpy(out, d->firmware.memory.data(), n);
    return n;
}

size_t ravik_sim_host_written(int device, uint8_t* out, size_t size)
{
    std::lock_guard<std::mutex> lock(S.lock);
    Sim_device* d = Control_device(device);
    if (!d) return 0;
    if (out) std::memcpy(out, d->host_written.data(), std::min(size, d->host_written.size()));
    return d->host_written.size();
}

void ravik_sim_inject(int device, const uint8_t* bytes, size_t n)
{
    std::lock_guard<std::mutex> lock(S.lock);
    Sim_device* d = Control_device(device);
    if (!d || !bytes || n == 0) return;
    Firmware_reply r;
    r.bytes.assign(bytes, bytes + n);
    const Tick now = Now(S);
    Send_to_host(S, *d, r, now);
    Advance(S, *d, now);
    S.changed.notify_all();
}

int ravik_sim_lines(int device)
{
    std::lock_guard<std::mutex> lock(S.lock);
    Sim_device* d = Control_device(device);
    return d ? (d->dtr ? 1 : 0) | (d->rts ? 2 : 0) : -1;
}

int ravik_sim_is_open(int device)
{
    std::lock_guard<std::mutex> lock(S.lock);
    Sim_device* d = Control_device(device);
    return d && d->handle ? 1 : 0;
}

void ravik_sim_unplug(int device)
{
    std::lock_guard<std::mutex> lock(S.lock);
    Sim_device* d = Control_device(device);
    if (!d) return;
    Unplug(*d);
    S.changed.notify_all();
}

uint64_t ravik_sim_delivery_ns(uint32_t sequence)
{
    std::lock_guard<std::mutex> lock(S.lock);
    const Tick now = Now(S);
    for (int i = 0; i < S.device_count; ++i) Advance(S, S.devices[i], now);
    return sequence < S.delivery.size() ? S.delivery[sequence] : 0;
}

void ravik_sim_advance(uint64_t ns)
{
    std::lock_guard<std::mutex> lock(S.lock);
    S.clock_offset += Tick(std::min<uint64_t>(ns, uint64_t(INT64_MAX / 4)));
    S.changed.notify_all();
}

} // extern "C"
