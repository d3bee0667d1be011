// The CAN library's flavour: lines set at open, purge afterwards.
#include "device_access.h"
#include "ravik_sim.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

using namespace ravik::device_access;

// Configuration, the 1 ms latency timer and the frame end byte 0xAD as the
// event character, then the line switch and the purge. The chip keeps both
// settings across the reopen, so they are not asked for again.
TEST(CanFlavour, OpenSetsTheLinesThenPurges)
{
    Sim_fixture sim;
    sim.start(2);
    ASSERT_EQ(Enumerate_devices(), 2);
    const size_t before = sim.log().size();
    ASSERT_TRUE(Open_device(sim.device, 1, Can_flavour));
    EXPECT_EQ(Device_index(sim.device), 1);
    EXPECT_EQ(ravik_sim_lines(1), 3);
    const std::vector<std::string> expected = Opened_and_configured({
        "FT_SetChars 1 173 1 0 0 = 0",
        "FT_SetDtr 1 = 0",
        "FT_SetRts 1 = 0",
        "FT_Close 1 = 0",
        "FT_Open 1 = 0",
        "FT_SetEventNotification 1 3 = 0",
        "FT_Purge 1 3 = 0",
    });
    EXPECT_EQ(sim.log_after(before), expected);
}

// The event character set at open: the interface's answer reaches the host as
// soon as its end byte is in, whatever the latency timer (pushed out of the
// way here) would do.
TEST(CanFlavour, AnswersArriveWithTheirEndByte)
{
    Sim_fixture sim;
    ASSERT_NO_FATAL_FAILURE(sim.open(1, 0));
    ASSERT_TRUE(Driver.resolved.FT_SetChars);
    Driver.FT_SetLatencyTimer(Device_handle(sim.device), 255);
    ASSERT_TRUE(Set_lines(sim.device, true)); // and it survives the reopen
    const uint8_t connect[] = {0xAC, 0x00, 0xAD};
    uint32_t n = 0;
    ASSERT_EQ(Device_write(sim.device, connect, sizeof connect, &n), FT_OK);
    ravik_sim_advance(1'000'000); // 3 bytes out and 5 back take 160 us on the wire
    uint32_t available = 0;
    EXPECT_EQ(Device_queue_status(sim.device, &available), FT_OK);
    EXPECT_EQ(available, 5u); // AC 00 05 01 AD
}
