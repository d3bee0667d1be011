// The CAN library's flavour: lines set at open, purge afterwards.
#include "device_access/device_access.h"
#include "sim/ravik_sim.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

TEST(CanFlavour, OpenSetsTheLinesThenPurges)
{
    Sim_world sim;
    sim.start(2);
    ASSERT_EQ(Enumerate_devices(), 2);
    Set_current_device(0);
    ASSERT_TRUE(Open_device(1));
    EXPECT_EQ(Current_device(), 0); // the library selects the device itself
    EXPECT_EQ(ravik_sim_lines(1), 3);
    const auto calls = sim.log();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[calls.size() - 5], "FT_SetDtr 1 = 0");
    EXPECT_EQ(calls[calls.size() - 2], "FT_Open 1 = 0");
    EXPECT_EQ(calls.back(), "FT_Purge 1 3 = 0");
}
