// What the three parts of the simulated driver share: the simulated world
// (every device, the handle table, the call log) under one lock, and the
// functions each part offers the others.
//
//   sim_driver.cpp  the D2XX entry points and the handles they take
//   sim_wire.cpp    the device side on the virtual clock: the serial wire
//                   both ways, the chip's latency timer, unasked traffic
//   sim_control.cpp the ravik_sim_* calls, the call log, the world's reset
//
// Every function declared here expects the caller to hold Sim_world::lock.
// Error-return style: the driver surface returns FT_STATUS; the wire model
// cannot fail (its functions return values, never statuses); the control
// calls return what sim/ravik_sim.h documents (0 or -1 for an unknown
// device). Nothing here prints or throws.
#pragma once

#include "sim_alarm.h"
#include "sim_config.h"
#include "sim_firmware.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravik::sim {

using Tick = int64_t; // ns on the simulator's clock
constexpr Tick Never = INT64_MAX;
constexpr Tick Ms = 1000000;
constexpr int No_device = INT_MIN; // log line of a call that names no device

// ---- wire model state (sim_wire.cpp owns it) ----

// A byte on its way from the device to the host.
struct Wire_byte {
    Tick at;
    uint32_t first_sequence;
    uint32_t records;      // non-zero on the last byte of a traffic frame
    uint32_t transmit_ack; // n + 1 on the last byte of the n-th transmit acknowledgement
    uint8_t value;
};

struct Host_byte {
    Tick at;
    uint8_t value;
};

// Both directions of one device's serial wire and its USB chip. The queues
// empty when the port closes; the chip's settings stay, as on the chip.
struct Sim_wire {
    std::deque<Host_byte> to_device; // host bytes still on the wire
    Tick host_free;                  // when the host's last byte is through
    std::deque<Wire_byte> on_wire;   // device bytes still on the wire
    Tick device_free;
    // The chip sends the host a packet when 62 bytes wait, when the event
    // character arrives behind other waiting bytes, or when its latency
    // timer runs out. The timer restarts at every packet, and with nothing
    // waiting the chip still sends a status-only packet, so the timer runs
    // periodically from the last packet: its boundaries are computed, never
    // played as events.
    std::deque<Wire_byte> chip; // waiting in the chip for a packet
    Tick chip_first;            // arrival of the oldest of them
    Tick last_packet;           // the timer's phase
    std::deque<uint8_t> readable;
    bool handed; // a packet with bytes reached the host since the event was last signalled
    // Chip settings.
    uint32_t latency_ms; // 0: every byte goes to the host at once
    uint8_t event_char;
    bool event_enabled;
    uint8_t error_char; // stored only: the simulated wire has no errors to mark
    bool error_enabled;
};

// The firmware's unasked CAN records, due on a millisecond grid.
struct Sim_traffic {
    bool active;
    Tick origin;
    Tick next;     // the next step: on the millisecond grid, or when the wire frees while records wait
    uint64_t made; // records made (or lost) since the origin
};

// ---- the logs tests look at (sim_control.cpp owns them) ----

// The last bytes the host wrote to a device: a ring, so that a server or
// gateway running for days on the simulated interface stays small. The
// RAVIK_SIM_LOG file, when asked for, has every byte.
struct Host_log {
    static constexpr size_t Capacity = 256 * 1024;
    std::vector<uint8_t> bytes; // at most Capacity; once full, the oldest at `next`
    size_t next = 0;
};

// When each of the last traffic records reached the chip and the host:
// slot sequence % Capacity, tagged with its sequence number.
struct Record_times {
    uint64_t arrival = 0;
    uint64_t delivery = 0;
    uint32_t sequence = 0;
    bool held = false;
};
struct Record_log {
    static constexpr size_t Capacity = size_t(1) << 14;
    std::vector<Record_times> slots; // empty until the first record, then Capacity
};

// ---- the world ----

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

    uintptr_t handle; // the open handle, 0 when closed
    bool opened_once;
    bool unplugged;
    Tick unplug_at;
    bool unplug_signalled;
    // Event notification: the host's event and what it asked to be told.
    void* event;
    uint32_t event_mask;

    Host_log host_written;
    Record_log transmit_acks; // when each acknowledgement of a CAN frame to send reached the chip (arrival)
    Sim_wire wire;
    Sim_traffic traffic;
    Sim_firmware firmware;
    Fault_counters counters;
};

struct Sim_world {
    std::mutex lock;
    std::condition_variable changed; // bytes, clock or handles moved
    Sim_config config;
    uint64_t generation = 0; // bumped by each reset
    Tick clock_offset = 0;
    Tick held_at = 0;      // steady_clock at the reset, for a held clock
    Tick clock_origin = 0; // device clock zero
    int device_count = 0;
    Sim_device devices[Max_devices];
    std::map<uintptr_t, int> handles; // every handle issued since reset
    uintptr_t next_handle = 0x5A0000; // never reused, not even across resets
    std::FILE* log = nullptr;
    Record_log records; // per traffic sequence number, when it reached the chip and became readable
    // Plays the devices whose host asked for event notification as their
    // time comes, so that their events are signalled when the chip hands a
    // packet over; ends when no open device asks. It sleeps on an alarm of
    // its own until `notifier_until`: a call brings the alarm forward only
    // when it moved a device's next handover before that. The host's close
    // that leaves no device asking ends it and joins it: no thread of the
    // driver outlives the host's last call (a process that ends while one
    // still runs can crash under Wine). One that ended on its own is joined
    // when the next starts.
    std::thread notifier;
    bool notifier_running = false;
    bool notifier_ending = false;  // told to end, by a close that joins it
    bool notifier_joining = false; // a close is joining it: none starts meanwhile
    Notifier_alarm notifier_alarm;
    Tick notifier_until = Never;
    // CPU time of the notifier threads that ended (the running one's is read from its clock).
    uint64_t notifier_cpu_ended_ns = 0;
    uint64_t notifier_wakeups = 0;
};

// The one world of the process (sim_control.cpp), made when the library
// loads, from the environment.
Sim_world& World();

// ---- sim_wire.cpp ----

Tick Steady_now(); // steady_clock in ns
Tick Now(const Sim_world& w);
std::chrono::steady_clock::time_point Real_time(const Sim_world& w, Tick t);
// Power-on state; the latency timer starts running at `now`.
void Wire_init(Sim_wire& wire, uint32_t latency_ms, Tick now);
// Plays every event of the device due by `now`, earliest first.
void Device_advance(Sim_world& w, Sim_device& d, Tick now);
// Time of the device's next event (Never when nothing is pending).
Tick Device_next_event(const Sim_device& d);
// When the chip may next hand the host a packet (or the device changes on
// its own): the times between, byte by byte, need not be played one by one.
Tick Device_next_handover(const Sim_world& w, const Sim_device& d);
// The host's bytes start down the wire at `now`.
void Wire_from_host(const Sim_world& w, Sim_wire& wire, const uint8_t* bytes, size_t n, Tick now);
// The device starts sending these bytes at t, behind whatever is still on
// the wire; lost while no handle is open.
void Wire_to_host(const Sim_world& w, Sim_device& d, const Firmware_reply& reply, Tick t);
// Bytes the host can read now.
uint32_t Wire_waiting(const Sim_wire& wire);
// Moves up to `count` readable bytes to out; returns how many.
uint32_t Wire_take(Sim_wire& wire, uint8_t* out, uint32_t count);
// Drops every byte on its way to the host (the port closed or unplugged).
void Wire_drop_host_bound(Sim_wire& wire);
void Wire_purge(Sim_wire& wire, bool receive, bool transmit);
// The timer restarts with the new value at `now` (after the device was
// brought up to now); 0 sends what waits at once.
void Wire_set_latency(Sim_world& w, Sim_wire& wire, uint32_t ms, Tick now);
void Wire_set_chars(Sim_wire& wire, uint8_t event, bool event_enabled, uint8_t error, bool error_enabled);
void Device_unplug(Sim_device& d);

// ---- sim_driver.cpp ----

// Starts the notifier if a device asks for events and it is not running.
void Notifier_start(Sim_world& w, std::unique_lock<std::mutex>& lock);
// After a call brought the device up to now or changed it: what the device
// has to tell is signalled from the calling thread, and the notifier's alarm
// is brought forward if the device's next handover now comes before it.
void Notifier_settle(Sim_world& w, Sim_device& d);
// Wakes the notifier at once: the clock, the devices or what they ask changed.
void Notifier_rouse(Sim_world& w);
// After a close: once no device asks for events, the notifier is ended and
// joined before this returns. Takes the world's lock.
void Notifier_join_if_idle(Sim_world& w);

// ---- sim_control.cpp ----

// One line per call: NAME [DEV][ARGS] = STATUS.
void Log_call(Sim_world& w, const char* name, int dev, const std::string& args, int status);
void Log_host_written(Host_log& log, const uint8_t* bytes, size_t n);
// The record's entry, made (and any older one in its slot forgotten) if new.
Record_times& Log_record(Record_log& log, uint32_t sequence);
void Append_hex(std::string& args, const uint8_t* bytes, size_t n);
std::string Numbers(std::initializer_list<uint64_t> values);

} // namespace ravik::sim
