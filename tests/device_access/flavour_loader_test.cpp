// The loader's flavour: lines cleared at open, the open selects the device.
#include "device_access/device_access.h"
#include "sim/ravik_sim.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

TEST(LoaderFlavour, OpenClearsTheLinesAndSelectsTheDevice)
{
    Sim_world sim;
    sim.start(2);
    ASSERT_EQ(Enumerate_devices(), 2);
    ASSERT_TRUE(Open_device(1));
    EXPECT_EQ(Current_device(), 1);
    EXPECT_EQ(ravik_sim_lines(1), 0);
    const auto calls = sim.log();
    // Open, four settings (and the latency timer), then the line switch; no purge.
    EXPECT_EQ(calls[calls.size() - 4], "FT_ClrDtr 1 = 0");
    EXPECT_EQ(calls.back(), "FT_Open 1 = 0");
    for (const auto& line : calls) EXPECT_EQ(line.rfind("FT_Purge", 0), std::string::npos) << line;
}
