// The device-access tests' fixture: a fresh simulator session per test (devices,
// faults and a call log) and the device it opens.
#pragma once

#include "device_access.h"
#include "sim_session.h"

#include <string>
#include <vector>

// The flavour the common cases open their devices in (one program per flavour).
inline constexpr const ravik::device_access::Device_flavour& Test_flavour =
    ravik::device_access::TEST_FLAVOUR;

struct Sim_fixture {
    test_support::Sim_session session;   // its log; stopped at the end
    ravik::device_access::Device device; // the one open() opens
    Sim_fixture() = default;
    ~Sim_fixture(); // closes the device
    Sim_fixture(const Sim_fixture&) = delete;
    Sim_fixture& operator=(const Sim_fixture&) = delete;
    // Configures the simulated interface (`more` besides the devices and
    // faults), then binds the driver.
    void start(int devices, const char* fault = "", const test_support::Sim_settings& more = {});
    // start(), then lists the devices and opens `index` as `device` in the test flavour.
    void open(int devices, int index, const test_support::Sim_settings& more = {});
    // Logged driver calls, one per line, in call order.
    std::vector<std::string> log() const;
    // The calls logged after the first `skip` lines.
    std::vector<std::string> log_after(size_t skip) const;
};

// The log lines of opening device 1 and configuring it, as both programs do
// (500000 baud, 8N1, 5000 ms time-outs, no flow control, 1 ms latency timer),
// followed by `then`.
inline std::vector<std::string> Opened_and_configured(std::vector<std::string> then)
{
    std::vector<std::string> lines = {
        "FT_Open 1 = 0",
        "FT_SetBaudRate 1 500000 = 0",
        "FT_SetDataCharacteristics 1 8 0 0 = 0",
        "FT_SetTimeouts 1 5000 5000 = 0",
        "FT_SetFlowControl 1 0 0 0 = 0",
        "FT_SetLatencyTimer 1 1 = 0",
    };
    lines.insert(lines.end(), then.begin(), then.end());
    return lines;
}
