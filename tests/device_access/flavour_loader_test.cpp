// The loader's flavour: lines cleared at open.
#include "device_access.h"
#include "ravik_sim.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

using namespace ravik::device_access;

// Configuration, the 1 ms latency timer, then the line switch; no event
// character (the bootloader's replies are single bytes) and no purge.
TEST(LoaderFlavour, OpenClearsTheLinesAndSelectsTheDevice)
{
    Sim_fixture sim;
    sim.start(2);
    ASSERT_EQ(Enumerate_devices(), 2);
    const size_t before = sim.log().size();
    ASSERT_TRUE(Open_device(sim.device, 1, Loader_flavour));
    EXPECT_EQ(Device_index(sim.device), 1);
    EXPECT_EQ(ravik_sim_lines(1), 0);
    const std::vector<std::string> expected = Opened_and_configured({
        "FT_ClrDtr 1 = 0",
        "FT_ClrRts 1 = 0",
        "FT_Close 1 = 0",
        "FT_Open 1 = 0",
        "FT_SetEventNotification 1 3 = 0",
    });
    EXPECT_EQ(sim.log_after(before), expected);
}
