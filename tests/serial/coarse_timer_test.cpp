// The serial-port driver's timed waits under a coarse system timer, played
// by RAVIK_TIMER_GRANULARITY_US (this test's environment sets 200 ms): a
// read's time-out ends at the timer's next step, bytes end it at once.
#include "ftd2xx_driver.h"
#include "serial_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto Step = std::chrono::milliseconds(200);

TEST(SerialCoarseTimer, ReadTimeOutEndsAtTheTimersStep)
{
    ASSERT_STREQ(std::getenv("RAVIK_TIMER_GRANULARITY_US"), "200000");
    Pty t;
    setenv("RAVIK_SERIAL_PORTS", t.slave.c_str(), 1);
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 10, 10), FT_OK);
    uint8_t byte = 0;
    uint32_t got = 0;
    const auto t0 = Clock::now();
    ASSERT_EQ(FT_Read(h, &byte, 1, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(Clock::now() - t0, Step) << "a 10 ms time-out on a 200 ms timer";

    // Bytes that come end the wait, not the timer.
    ASSERT_EQ(FT_SetTimeouts(h, 60000, 60000), FT_OK);
    std::thread far([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint8_t k = 'K';
        Write_all(t.master, &k, 1);
    });
    ASSERT_EQ(FT_Read(h, &byte, 1, &got), FT_OK);
    far.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, 'K');
    EXPECT_EQ(FT_Close(h), FT_OK);
}

} // namespace
