// A fresh simulated world per test: devices, faults and a call log.
#pragma once

#include <string>
#include <vector>

struct Sim_world {
    std::string log_path;
    Sim_world() = default;
    ~Sim_world(); // removes the log
    Sim_world(const Sim_world&) = delete;
    Sim_world& operator=(const Sim_world&) = delete;
    // Configures the simulated interface, then binds the driver.
    void start(int devices, const char* fault = "");
    // start(), then lists the devices and opens `index` as the current device.
    void open(int devices, int index);
    // Logged driver calls, one per line, in call order.
    std::vector<std::string> log() const;
    // The calls logged after the first `skip` lines.
    std::vector<std::string> log_after(size_t skip) const;
};
