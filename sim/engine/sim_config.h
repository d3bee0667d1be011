// Settings of the simulated interface, taken from RAVIK_SIM_* variables,
// and the faults applied to what the device sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravik::sim {

struct Sim_faults {
    bool silent = false;        // the device never answers
    bool can_silent = false;    // silent=can: the bootloader answers, the CAN firmware never does
    uint32_t drop_every = 0;    // every Nth reply lost (0: none)
    uint32_t corrupt_every = 0; // every Nth byte altered (0: none)
    std::optional<uint16_t> version;
    std::vector<std::string> fail; // entry points that return status 4
    double unplug_after_s = -1;    // seconds after the first open; < 0: never
};

struct Sim_config {
    int devices = 1;
    std::string flash_dir;
    std::string log_path;
    uint32_t baud = 0;        // 0: bytes move instantly
    uint32_t latency_ms = 16; // the chip's power-on latency timer; 0: bytes reach the host at once
    double traffic_rate = 0;  // unasked records per second once connected
    bool loopback = true;     // sent CAN frames come back as received ones (every device's default)
    std::vector<bool> loopback_each; // device i's own setting, where the list gives one
    std::vector<std::string> serials; // device i's serial number, where the list gives one
    std::vector<int> order;           // listing position -> device; empty: in device order
    bool shared_bus = false;          // the devices are on one CAN bus: a frame sent through one reaches the others
    bool clock_held = false;  // the clock moves only by ravik_sim_advance (tests of exact timing)
    Sim_faults faults;
};

constexpr int Max_devices = 26;

// Every variable the simulated interface reads, one name a line: the reader
// names them only through Sim_variable, and tests clear them all before
// setting their own (the test build reads the names from this list too).
enum class Sim_variable { devices, flash, log, baud, latency, traffic, loopback, clock, fault, serials, order, bus, count };
inline constexpr std::array<const char*, static_cast<size_t>(Sim_variable::count)> Sim_variable_names = {
    "RAVIK_SIM_DEVICES",
    "RAVIK_SIM_FLASH",
    "RAVIK_SIM_LOG",
    "RAVIK_SIM_BAUD",
    "RAVIK_SIM_LATENCY",
    "RAVIK_SIM_TRAFFIC",
    "RAVIK_SIM_LOOPBACK",
    "RAVIK_SIM_CLOCK",
    "RAVIK_SIM_FAULT",
    "RAVIK_SIM_SERIALS",
    "RAVIK_SIM_ORDER",
    "RAVIK_SIM_BUS",
};
constexpr const char* Sim_variable_name(Sim_variable v) { return Sim_variable_names[static_cast<size_t>(v)]; }

// Reads the configuration through `get` (getenv-like: null when unset).
// Nothing fails here: malformed values keep their defaults.
Sim_config Config_read(const char* (*get)(const char* name));
Sim_faults Faults_parse(const std::string& list);

// Device i's serial number: the list's, else the default pattern RVK0000A, RVK0000B, ...
std::string Serial_of(const Sim_config& config, int device);
// Device i's loopback setting.
bool Loopback_of(const Sim_config& config, int device);
// The device listed (and opened) at `position`.
int Listed_device(const Sim_config& config, int position);

// Per-device counters of the drop and corrupt faults.
struct Fault_counters {
    uint64_t replies = 0;
    uint64_t bytes = 0;
};
// Applies drop and corrupt to one reply; false when the reply is lost.
bool Faults_apply(const Sim_faults& faults, Fault_counters& counters, std::vector<uint8_t>& bytes);

} // namespace ravik::sim
