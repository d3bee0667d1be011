// The control interface of the simulated driver (sim/ravik_sim.h): the
// world's reset from the environment, the call log, and the calls a test
// makes to look at or steer a device.
#include "sim_world.h"
#include "sim_thread.h"
#include "ravik_sim.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ravik::sim {

namespace {

const char* Get_env(const char* name) { return std::getenv(name); }

// Puts every part of a device back to its start state, closed and plugged in. The index picks the
// letter, A to Z for the 26 possible devices. Assigning fresh logs also drops what they held.
void Device_init(Sim_device& d, int index, const Sim_config& config, Tick now)
{
    const char letter = char('A' + index);
    d.description = std::string("RAVIK USB-CAN ") + letter;
    d.serial = Serial_of(config, index);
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
    d.handle = 0;
    d.opened_once = false;
    d.unplugged = false;
    d.unplug_at = Never;
    d.unplug_signalled = false;
    d.event = nullptr;
    d.event_mask = 0;
    d.host_written = Host_log {};
    d.transmit_acks = Record_log {};
    Wire_init(d.wire, config.latency_ms, now);
    d.traffic = Sim_traffic {};
    Firmware_init(d.firmware, config.faults.version.value_or(Firmware_version), Loopback_of(config, index));
    d.counters = {};
}

// Needs the world's lock, except from Make_world, where no other thread knows the world yet. The
// configuration is read first because the devices and the log file are set up from it.
// clock_offset is left alone, so earlier advances stay in the clock.
void Reset(Sim_world& w)
{
    ++w.generation;
    w.config = Config_read(Get_env);
    w.held_at = Steady_now();
    w.clock_origin = Now(w);
    w.device_count = w.config.devices;
    // All slots, not just device_count of them, so that none keeps state from a configuration with
    // more devices.
    for (int i = 0; i < Max_devices; ++i) Device_init(w.devices[i], i, w.config, w.clock_origin);
    w.handles.clear();
    w.records = Record_log {};
    if (w.log) std::fclose(w.log);
    // Opening with "w" empties the file. If it can't be opened, the log is null and Log_call
    // writes nothing.
    w.log = w.config.log_path.empty() ? nullptr : std::fopen(w.config.log_path.c_str(), "w");
    w.changed.notify_all();
    Notifier_rouse(w);
}

// Never freed: other threads may still call in while the process exits.
Sim_world& Make_world()
{
    Sim_world* w = new Sim_world;
    Reset(*w);
    return *w;
}

// The device, brought up to now; null for an unknown number.
Sim_device* Control_device(Sim_world& w, int device)
{
    // The caller holds the world's lock. What is due by now is played before the device is handed
    // out, so a test sees its present state and not that of the last call.
    if (device < 0 || device >= w.device_count) return nullptr;
    Sim_device& d = w.devices[device];
    Device_advance(w, d, Now(w));
    Notifier_settle(w, d);
    return &d;
}

} // namespace

Sim_world& World()
{
    // The language runs this initialisation once, even when several threads arrive together; the
    // others wait for it.
    static Sim_world& world = Make_world();
    return world;
}

namespace {
[[maybe_unused]] Sim_world& Loaded = World(); // the environment is read when the library loads
}

// Writes one line per call, such as "name 1 3 = 0" for device 1, args " 3" and status 0. `args`
// brings its own leading space, as Append_hex and Numbers make it. The flush hands each line to
// the system, so the log is complete up to a crash of the process.
void Log_call(Sim_world& w, const char* name, int dev, const std::string& args, int status)
{
    if (!w.log) return;
    std::string line = name;
    if (dev != No_device) line += ' ' + std::to_string(dev);
    line += args;
    line += " = " + std::to_string(status) + '\n';
    std::fputs(line.c_str(), w.log);
    std::fflush(w.log);
}

// Keeps the newest bytes in a ring. Until it is full, bytes are appended and `next` stays 0; after
// that `next` is the slot of the oldest byte. With room for 3 and 5 bytes to add, 3 are appended,
// 2 go over slots 0 and 1, and `next` becomes 2.
void Log_host_written(Host_log& log, const uint8_t* bytes, size_t n)
{
    if (n >= Host_log::Capacity) { // only the last Capacity bytes stay
        bytes += n - Host_log::Capacity;
        n = Host_log::Capacity;
    }
    const size_t room = Host_log::Capacity - log.bytes.size();
    const size_t grow = std::min(room, n);
    // Growth doubles but is capped at Capacity; left to insert alone, the vector could reserve
    // more than the log may hold.
    if (grow > 0 && log.bytes.capacity() < log.bytes.size() + grow)
        log.bytes.reserve(
            std::min(Host_log::Capacity, std::max(log.bytes.size() + grow, 2 * log.bytes.size())));
    log.bytes.insert(log.bytes.end(), bytes, bytes + grow);
    for (size_t i = grow; i < n; ++i) { // full: over the oldest
        log.bytes[log.next] = bytes[i];
        log.next = (log.next + 1) % Host_log::Capacity;
    }
}

// Finds or claims the slot of a sequence number. Numbers one Capacity apart share a slot, and the
// later call takes it over with zeroed times; a repeated number keeps its times, so they can be
// filled in at different moments. `held` tells record 0 from an unused slot.
Record_times& Log_record(Record_log& log, uint32_t sequence)
{
    if (log.slots.empty()) log.slots.resize(Record_log::Capacity);
    Record_times& r = log.slots[sequence % Record_log::Capacity];
    if (!r.held || r.sequence != sequence) r = Record_times {0, 0, sequence, true};
    return r;
}

// Each byte becomes a space and two digits: AC 05 gives " AC 05".
void Append_hex(std::string& args, const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        args += ' ';
        args += digits[bytes[i] >> 4];
        args += digits[bytes[i] & 0x0F];
    }
}

std::string Numbers(std::initializer_list<uint64_t> values)
{
    std::string s;
    for (uint64_t v : values) s += ' ' + std::to_string(v);
    return s;
}

} // namespace ravik::sim

using namespace ravik::sim;

extern "C" {

void ravik_sim_reset(void)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    Reset(w);
}

size_t ravik_sim_flash(int device, uint8_t* out, size_t size)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    Sim_device* d = Control_device(w, device);
    if (!d || !out) return 0;
    const size_t n = std::min(size, d->firmware.memory.size());
    std::memcpy(out, d->firmware.memory.data(), n);
    return n;
}

size_t ravik_sim_host_written(int device, uint8_t* out, size_t size)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    Sim_device* d = Control_device(w, device);
    if (!d) return 0;
    const Host_log& log = d->host_written;
    if (out) { // oldest first: from `next` to the end, then the start
        // In a full log with `next` at 2, slots 2 to the end come first, then 0 and 1. Before it
        // is full `next` is 0 and the second copy is empty. A small `size` gets the oldest bytes.
        const size_t tail = std::min(size, log.bytes.size() - log.next);
        std::memcpy(out, log.bytes.data() + log.next, tail);
        std::memcpy(out + tail, log.bytes.data(), std::min(size - tail, log.next));
    }
    // The count held, not the count copied: a null `out` just asks for it.
    return log.bytes.size();
}

void ravik_sim_inject(int device, const uint8_t* bytes, size_t n)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    Sim_device* d = Control_device(w, device);
    if (!d || !bytes || n == 0) return;
    Firmware_reply r;
    r.bytes.assign(bytes, bytes + n);
    const Tick now = Now(w);
    // Given straight to the wire, past the fault step. The same `now` serves the advance below, so
    // bytes that need no time can arrive within this call.
    Wire_to_host(w, *d, r, now);
    Device_advance(w, *d, now);
    Notifier_settle(w, *d);
    w.changed.notify_all();
}

size_t ravik_sim_unread(int device)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    Sim_device* d = Control_device(w, device);
    if (!d) return 0;
    Device_advance(w, *d, Now(w));
    return d->wire.on_wire.size() + d->wire.chip.size() + d->wire.readable.size();
}

int ravik_sim_lines(int device)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    Sim_device* d = Control_device(w, device);
    return d ? (d->dtr ? 1 : 0) | (d->rts ? 2 : 0) : -1;
}

int ravik_sim_is_open(int device)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    Sim_device* d = Control_device(w, device);
    return d && d->handle ? 1 : 0;
}

void ravik_sim_unplug(int device)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    Sim_device* d = Control_device(w, device);
    if (!d) return;
    // The device was brought up to now first, so what was due before the unplugging has been
    // played.
    Device_unplug(*d);
    Notifier_settle(w, *d); // the host hears of it at once
    Notifier_rouse(w);      // the notifier ends if no other device asks
    w.changed.notify_all();
}

namespace {

// One of the record's times, after playing what is due by now.
uint64_t Record_time(uint64_t Record_times::*time, uint32_t sequence)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    const Tick now = Now(w);
    // The record log is the world's, not a device's, and a sequence number doesn't tell which
    // device sent it; so all of them are brought up to now before the lookup.
    for (int i = 0; i < w.device_count; ++i) {
        Device_advance(w, w.devices[i], now);
        Notifier_settle(w, w.devices[i]);
    }
    const std::vector<Record_times>& slots = w.records.slots;
    if (slots.empty()) return 0;
    const Record_times& r = slots[sequence % Record_log::Capacity];
    // The slot may by now belong to another number that shares it; its times must not be passed
    // off as this one's.
    return r.held && r.sequence == sequence ? r.*time : 0;
}

} // namespace

uint64_t ravik_sim_delivery_ns(uint32_t sequence) { return Record_time(&Record_times::delivery, sequence); }

uint64_t ravik_sim_arrival_ns(uint32_t sequence) { return Record_time(&Record_times::arrival, sequence); }

uint64_t ravik_sim_transmit_ack_ns(int device, uint32_t number)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    Sim_device* d = Control_device(w, device);
    if (!d || d->transmit_acks.slots.empty()) return 0;
    // Looked up by the number from 0, while Firmware_reply::transmit_ack counts from 1. Only this
    // device needs advancing, as the log is its own.
    const Record_times& r = d->transmit_acks.slots[number % Record_log::Capacity];
    return r.held && r.sequence == number ? r.arrival : 0;
}

size_t ravik_sim_log_bytes(void)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    // Capacity rather than size, since reserved memory counts too.
    size_t n = w.records.slots.capacity() * sizeof(Record_times);
    for (const Sim_device& d : w.devices)
        n += d.host_written.bytes.capacity() + d.transmit_acks.slots.capacity() * sizeof(Record_times);
    return n;
}

void ravik_sim_advance(uint64_t ns)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    // The cap, about 73 years per call, keeps a huge unsigned value from turning negative as a
    // signed time. No device is advanced here; each catches up when it is next looked at.
    w.clock_offset += Tick(std::min<uint64_t>(ns, uint64_t(INT64_MAX / 4)));
    w.changed.notify_all();
    Notifier_rouse(w);
}

uint64_t ravik_sim_interface_cpu_ns(void)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    // Adds the time of notifier threads that have ended to that of the running one; the thread is
    // asked only while it runs.
    return w.notifier_cpu_ended_ns + (w.notifier_running ? Thread_cpu_ns(w.notifier) : 0);
}

uint64_t ravik_sim_interface_wakeups(void)
{
    Sim_world& w = World();
    std::lock_guard<std::mutex> lock(w.lock);
    return w.notifier_wakeups;
}

} // extern "C"
