// The device side of the simulated port on the virtual clock: the serial
// wire in both directions at the configured baud rate, the USB chip that
// holds device bytes for its latency timer, the firmware's unasked traffic
// and the planned unplug.
//
// Time moves lazily: a call plays the events that are due by now (bytes
// reaching the device or the chip, chip packets, traffic ticks, unplug) in
// time order, each at its own virtual time. Nothing runs in the background.
#include "sim_world.h"

#include <algorithm>
#include <cmath>

namespace ravik::sim {

namespace {

constexpr size_t Chip_threshold = 62;    // a full USB packet less its two status bytes
constexpr size_t Readable_limit = 65536; // driver buffer; the excess is lost

Tick Byte_time(const Sim_world& w) { return w.config.baud ? Tick(10e9 / w.config.baud + 0.5) : 0; }

uint32_t Device_ms(const Sim_world& w, Tick t) { return uint32_t((t - w.clock_origin) / Ms); }

// ---- device -> host ----

void To_readable(Sim_world& w, Sim_wire& wire, const Wire_byte& b, Tick t)
{
    if (wire.readable.size() >= Readable_limit) return;
    wire.readable.push_back(b.value);
    for (uint32_t i = 0; i < b.records; ++i)
        Log_record(w.records, b.first_sequence + i).delivery = uint64_t(t);
}

// One packet to the host at t with everything the chip holds.
void Send_packet(Sim_world& w, Sim_wire& wire, Tick t)
{
    if (!wire.chip.empty()) wire.handed = true;
    for (const Wire_byte& b : wire.chip) To_readable(w, wire, b, t);
    wire.chip.clear();
    wire.last_packet = t;
}

// The first timer boundary at or after the oldest waiting byte arrived,
// counted from the last packet (the chip never holds bytes with a zero timer).
Tick Chip_packet_time(const Sim_wire& wire)
{
    const Tick period = Tick(wire.latency_ms) * Ms;
    if (period == 0) return wire.chip_first;
    const Tick waited = wire.chip_first - wire.last_packet;
    const Tick periods = std::max<Tick>(1, (waited + period - 1) / period);
    return wire.last_packet + periods * period;
}

void Arrive_at_chip(Sim_world& w, Sim_device& d, const Wire_byte& b, Tick t)
{
    Sim_wire& wire = d.wire;
    for (uint32_t i = 0; i < b.records; ++i)
        Log_record(w.records, b.first_sequence + i).arrival = uint64_t(t);
    if (b.transmit_ack) Log_record(d.transmit_acks, b.transmit_ack - 1).arrival = uint64_t(t);
    const bool first = wire.chip.empty();
    if (first) wire.chip_first = t;
    wire.chip.push_back(b);
    const bool event = wire.event_enabled && b.value == wire.event_char && !first;
    if (wire.latency_ms == 0 || wire.chip.size() >= Chip_threshold || event) Send_packet(w, wire, t);
}

void Emit(Sim_world& w, Sim_device& d, Firmware_output& out, Tick t)
{
    for (Firmware_reply& r : out)
        if (!r.bus && Faults_apply(w.config.faults, d.counters, r.bytes)) Wire_to_host(w, d, r, t);
}

// A frame the device put on the shared bus reaches every other device's
// firmware, which hands it to its host as a received frame.
void To_bus(Sim_world& w, const Sim_device& sender, const Firmware_reply& frame, Tick t)
{
    if (!w.config.shared_bus) return;
    for (int i = 0; i < w.device_count; ++i) {
        Sim_device& d = w.devices[i];
        if (&d == &sender || d.unplugged || w.config.faults.silent) continue;
        Firmware_output out;
        Firmware_bus_frame(d.firmware, frame, Device_ms(w, t), out);
        if (out.empty()) continue;
        Emit(w, d, out, t);
        Notifier_settle(w, d); // its host may be waiting on its event
    }
}

// ---- unasked traffic ----

uint64_t Traffic_due(double rate, uint64_t tick) { return uint64_t(rate * double(tick) / 1000.0 + 1e-9); }

void Traffic_start(const Sim_world& w, Sim_traffic& tr, Tick t)
{
    if (w.config.traffic_rate <= 0) return;
    tr.active = true;
    tr.origin = t;
    tr.made = 0;
    tr.next =
        t + Tick(std::max<uint64_t>(1, uint64_t(std::ceil(1000.0 / w.config.traffic_rate - 1e-9)))) * Ms;
}

// Records are due on a millisecond grid; every due record goes out as soon
// as the wire is free, up to a frame's worth at a time, so that traffic can
// fill the wire; while the port is closed they are lost.
void Traffic_step(Sim_world& w, Sim_device& d)
{
    Sim_traffic& tr = d.traffic;
    if (!d.firmware.connected) {
        tr.active = false;
        return;
    }
    const double rate = w.config.traffic_rate;
    const Tick t = tr.next;
    const uint64_t k = uint64_t((t - tr.origin) / Ms);
    uint64_t due = Traffic_due(rate, k) - std::min(Traffic_due(rate, k), tr.made);
    if (due > 0 && d.handle == 0) {
        tr.made += due;
        d.firmware.traffic_sequence += uint32_t(due);
        due = 0;
    } else if (due > 0 && d.wire.device_free <= t) {
        const uint32_t n = uint32_t(std::min<uint64_t>(due, Records_per_frame));
        Firmware_output out;
        Firmware_traffic(d.firmware, n, Device_ms(w, t), out);
        tr.made += n;
        due -= n;
        Emit(w, d, out, t);
    }
    if (due > 0) {
        tr.next = std::max(t + 1, d.wire.device_free);
    } else {
        const uint64_t tick = uint64_t(std::ceil(double(tr.made + 1) * 1000.0 / rate - 1e-9));
        tr.next = std::max(t + 1, tr.origin + Tick(tick) * Ms);
    }
}

// ---- host -> device ----

void Device_receive(Sim_world& w, Sim_device& d, uint8_t byte, Tick t)
{
    if (w.config.faults.silent) return;
    const bool was_connected = d.firmware.connected;
    Firmware_output out;
    Firmware_receive(d.firmware, byte, Device_ms(w, t), out);
    if (w.config.faults.can_silent) // the link's frames are lost, the bootloader's replies are not
        std::erase_if(out, [](const Firmware_reply& r) { return !r.bytes.empty() && r.bytes[0] == Frame_start; });
    if (d.firmware.connected && !was_connected) Traffic_start(w, d.traffic, t);
    Emit(w, d, out, t);
    for (const Firmware_reply& r : out)
        if (r.bus) To_bus(w, d, r, t);
}

} // namespace

Tick Steady_now()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

Tick Now(const Sim_world& w) { return (w.config.clock_held ? w.held_at : Steady_now()) + w.clock_offset; }

std::chrono::steady_clock::time_point Real_time(const Sim_world& w, Tick t)
{
    using namespace std::chrono;
    // A held clock only moves by advances: a wait for t lasts as long in real time, from now.
    if (w.config.clock_held) return steady_clock::now() + nanoseconds(std::max<Tick>(0, t - Now(w)));
    return steady_clock::time_point(nanoseconds(t - w.clock_offset));
}

void Wire_init(Sim_wire& wire, uint32_t latency_ms, Tick now)
{
    wire = Sim_wire {};
    wire.last_packet = now;
    wire.latency_ms = latency_ms;
}

void Wire_from_host(const Sim_world& w, Sim_wire& wire, const uint8_t* bytes, size_t n, Tick now)
{
    const Tick byte_time = Byte_time(w);
    for (size_t i = 0; i < n; ++i) {
        const Tick at = std::max(now, wire.host_free) + byte_time;
        wire.host_free = at;
        wire.to_device.push_back({at, bytes[i]});
    }
}

void Wire_to_host(const Sim_world& w, Sim_device& d, const Firmware_reply& r, Tick t)
{
    if (d.handle == 0 || d.unplugged || r.bytes.empty()) return;
    const Tick byte_time = Byte_time(w);
    Sim_wire& wire = d.wire;
    for (size_t i = 0; i < r.bytes.size(); ++i) {
        const bool last = i + 1 == r.bytes.size();
        const Tick at = std::max(t, wire.device_free) + byte_time;
        wire.device_free = at;
        wire.on_wire.push_back(
            {at, last ? r.first_sequence : 0, last ? r.records : 0, last ? r.transmit_ack : 0, r.bytes[i]});
    }
}

uint32_t Wire_waiting(const Sim_wire& wire) { return uint32_t(wire.readable.size()); }

uint32_t Wire_take(Sim_wire& wire, uint8_t* out, uint32_t count)
{
    uint32_t n = 0;
    while (n < count && !wire.readable.empty()) {
        out[n++] = wire.readable.front();
        wire.readable.pop_front();
    }
    return n;
}

void Wire_drop_host_bound(Sim_wire& wire)
{
    wire.on_wire.clear();
    wire.chip.clear();
    wire.readable.clear();
}

void Wire_purge(Sim_wire& wire, bool receive, bool transmit)
{
    if (receive) {
        wire.chip.clear();
        wire.readable.clear();
    }
    if (transmit) {
        wire.to_device.clear();
        wire.host_free = 0;
    }
}

void Wire_set_latency(Sim_world& w, Sim_wire& wire, uint32_t ms, Tick now)
{
    wire.latency_ms = ms;
    wire.last_packet = now;
    if (ms == 0) Send_packet(w, wire, now);
}

void Wire_set_chars(Sim_wire& wire, uint8_t event, bool event_enabled, uint8_t error, bool error_enabled)
{
    wire.event_char = event;
    wire.event_enabled = event_enabled;
    wire.error_char = error;
    wire.error_enabled = error_enabled;
}

void Device_unplug(Sim_device& d)
{
    d.unplugged = true;
    d.wire.to_device.clear();
    Wire_drop_host_bound(d.wire);
    d.traffic.active = false;
}

Tick Device_next_event(const Sim_device& d)
{
    const Sim_wire& wire = d.wire;
    Tick t = Never;
    if (!wire.to_device.empty()) t = std::min(t, wire.to_device.front().at);
    if (!wire.on_wire.empty()) t = std::min(t, wire.on_wire.front().at);
    if (!wire.chip.empty()) t = std::min(t, Chip_packet_time(wire));
    if (d.traffic.active) t = std::min(t, d.traffic.next);
    if (!d.unplugged) t = std::min(t, d.unplug_at);
    return t;
}

Tick Device_next_handover(const Sim_world& w, const Sim_device& d)
{
    const Sim_wire& wire = d.wire;
    Tick t = Never;
    if (!wire.chip.empty()) t = std::min(t, Chip_packet_time(wire));
    // The first byte on the wire that makes the chip send at once, else the last one.
    size_t held = wire.chip.size();
    for (const Wire_byte& b : wire.on_wire) {
        const bool event = wire.event_enabled && b.value == wire.event_char && held > 0;
        if (++held >= Chip_threshold || event || wire.latency_ms == 0) {
            t = std::min(t, b.at);
            break;
        }
    }
    // Otherwise the timer's first boundary after the oldest byte reaches the chip.
    if (wire.chip.empty() && !wire.on_wire.empty() && wire.latency_ms > 0) {
        const Tick period = Tick(wire.latency_ms) * Ms;
        const Tick waited = wire.on_wire.front().at - wire.last_packet;
        t = std::min(t, wire.last_packet + std::max<Tick>(1, (waited + period - 1) / period) * period);
    }
    // The device answers once the host's bytes are through. With the timer
    // running and no event character, that answer reaches the host no sooner
    // than the timer's next boundary, unless it fills a packet first.
    if (!wire.to_device.empty()) {
        const Tick through = wire.to_device.back().at;
        Tick answer = through;
        if (wire.latency_ms > 0 && !wire.event_enabled) {
            const Tick period = Tick(wire.latency_ms) * Ms;
            const Tick boundary = wire.last_packet +
                std::max<Tick>(1, (through - wire.last_packet + period - 1) / period) * period;
            const size_t held = wire.chip.size() + wire.on_wire.size();
            const Tick filled =
                through + Tick(held < Chip_threshold ? Chip_threshold - held : 0) * Byte_time(w);
            if (boundary <= filled) answer = boundary;
        }
        t = std::min(t, answer);
    }
    if (d.traffic.active) t = std::min(t, d.traffic.next);
    if (!d.unplugged) t = std::min(t, d.unplug_at);
    return t;
}

void Device_advance(Sim_world& w, Sim_device& d, Tick now)
{
    Sim_wire& wire = d.wire;
    for (;;) {
        const Tick t = Device_next_event(d);
        if (t > now) return;
        if (!wire.to_device.empty() && wire.to_device.front().at == t) {
            const uint8_t b = wire.to_device.front().value;
            wire.to_device.pop_front();
            Device_receive(w, d, b, t);
        } else if (!wire.on_wire.empty() && wire.on_wire.front().at == t) {
            const Wire_byte b = wire.on_wire.front();
            wire.on_wire.pop_front();
            Arrive_at_chip(w, d, b, t);
        } else if (!wire.chip.empty() && Chip_packet_time(wire) == t) {
            Send_packet(w, wire, t);
        } else if (d.traffic.active && d.traffic.next == t) {
            Traffic_step(w, d);
        } else {
            Device_unplug(d);
        }
    }
}

} // namespace ravik::sim
