#include "sim_fixture.h"

#include "device_access/device_access.h"
#include "sim/ravik_sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

Sim_world::~Sim_world()
{
    if (Device_handle(device)) Device_close(device); // logged before the log goes
    if (!log_path.empty()) std::remove(log_path.c_str());
}

void Sim_world::start(int devices, const char* fault)
{
    log_path = testing::TempDir() + "ravik-sim-" + std::to_string(getpid()) + ".log";
    std::remove(log_path.c_str());
    setenv("RAVIK_SIM_DEVICES", std::to_string(devices).c_str(), 1);
    setenv("RAVIK_SIM_FAULT", fault, 1);
    setenv("RAVIK_SIM_LOG", log_path.c_str(), 1);
    ravik_sim_reset();
    ASSERT_TRUE(Load_driver());
}

void Sim_world::open(int devices, int index)
{
    ASSERT_NO_FATAL_FAILURE(start(devices));
    ASSERT_EQ(Enumerate_devices(), devices);
    ASSERT_TRUE(Open_device(device, index, Test_flavour));
}

std::vector<std::string> Sim_world::log() const
{
    std::vector<std::string> lines;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Sim_world::log_after(size_t skip) const
{
    auto lines = log();
    lines.erase(lines.begin(), lines.begin() + std::min(skip, lines.size()));
    return lines;
}
