/*
 * Starts a simulator session, binds the driver inside it and opens one device for a test, then
 * gives back the logged driver calls, whole or from a given line on.
 */
#include "sim_fixture.h"

#include "device_access.h"

#include <gtest/gtest.h>

using namespace ravik::device_access;

Sim_fixture::~Sim_fixture()
{
    if (Device_handle(device)) Device_close(device); // logged before the session removes the log
}

void Sim_fixture::start(int devices, const char* fault, const test_support::Sim_settings& more)
{
    test_support::Sim_settings settings = {
        {"RAVIK_SIM_DEVICES", std::to_string(devices)}, {"RAVIK_SIM_FAULT", fault}};
    settings.insert(settings.end(), more.begin(), more.end());
    session.Start(settings, test_support::Sim_log::kept);
    ASSERT_TRUE(Load_driver());
}

void Sim_fixture::open(int devices, int index, const test_support::Sim_settings& more)
{
    // A failed ASSERT in start() only returns from start(); without this check open() would go on
    // with no driver bound.
    ASSERT_NO_FATAL_FAILURE(start(devices, "", more));
    ASSERT_EQ(Enumerate_devices(), devices);
    ASSERT_TRUE(Open_device(device, index, Test_flavour));
}

std::vector<std::string> Sim_fixture::log() const { return session.Log_lines(); }

std::vector<std::string> Sim_fixture::log_after(size_t skip) const
{
    auto lines = log();
    // Clamped: skipping 9 of 5 lines erases 5 and gives an empty list.
    lines.erase(lines.begin(), lines.begin() + std::min(skip, lines.size()));
    return lines;
}
