// The wire-rate and latency-timer models, on the simulator's clock.
#include "sim_support.h"

#include <gtest/gtest.h>

namespace {

// At 10 baud a byte takes a second, so the real time that passes between
// calls is negligible next to the clock steps.
TEST(SimWire, EachByteTakesTenBitTimesEachWay)
{
    Fresh_world({{"RAVIK_SIM_BAUD", "10"}});
    FT_HANDLE h = Open(0);
    Send(h, {0xC1});
    EXPECT_EQ(ravik_sim_host_written(0, nullptr, 0), 1u) << "written at once, delivered later";
    struct Step {
        uint64_t advance_ms;
        uint32_t waiting;
    };
    // greeting reaches the device at 1 s, 'C' the host at 2 s, 'K' at 3 s
    for (const Step& s : {Step {500, 0}, Step {1000, 0}, Step {1000, 1}, Step {1000, 2}, Step {5000, 2}}) {
        ravik_sim_advance(s.advance_ms * Ms_ns);
        EXPECT_EQ(Waiting(h), s.waiting);
    }
    EXPECT_EQ(Received(h), (Bytes {'C', 'K'}));
}

TEST(SimWire, RepliesQueueBehindEarlierBytes)
{
    Fresh_world({{"RAVIK_SIM_BAUD", "10"}});
    FT_HANDLE h = Open(0);
    Send(h, {0xAC, 0x03, 0xAD, 0xC1}); // keep-alive reply, then greeting reply
    ravik_sim_advance(3500 * Ms_ns);
    EXPECT_EQ(Waiting(h), 0u); // AD arrives at 3 s, its reply starts then
    ravik_sim_advance(3000 * Ms_ns);
    EXPECT_EQ(Waiting(h), 3u); // AC 03 AD by 6 s; C1 arrived at 4 s, waits for the wire
    ravik_sim_advance(2000 * Ms_ns);
    EXPECT_EQ(Received(h), (Bytes {0xAC, 0x03, 0xAD, 'C', 'K'}));
}

TEST(SimWire, PurgeDropsBytesStillOnTheWayToTheDevice)
{
    Fresh_world({{"RAVIK_SIM_BAUD", "10"}});
    FT_HANDLE h = Open(0);
    Send(h, {0xC1});
    ASSERT_EQ(FT_Purge(h, FT_PURGE_TX), FT_OK);
    ravik_sim_advance(10000 * Ms_ns);
    EXPECT_EQ(Waiting(h), 0u);
}

TEST(SimWire, BlockingReadWaitsForTheReply)
{
    Fresh_world({{"RAVIK_SIM_BAUD", "500000"}});
    FT_HANDLE h = Open(0);
    ASSERT_EQ(FT_SetTimeouts(h, 5000, 5000), FT_OK);
    Send(h, {0xAC, 0x00, 0xAD});
    uint8_t buffer[5] = {};
    uint32_t got = 0;
    ASSERT_EQ(FT_Read(h, buffer, 5, &got), FT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + got), (Bytes {0xAC, 0x00, 0x05, 0x01, 0xAD}));
}

TEST(SimLatency, BytesWaitForTheTimerOrAFullPacket)
{
    Fresh_world({{"RAVIK_SIM_LATENCY", "200"}});
    FT_HANDLE h = Open(0);
    const Bytes ten(10, 0x55);
    ravik_sim_inject(0, ten.data(), ten.size());
    EXPECT_EQ(Waiting(h), 0u);
    ravik_sim_advance(150 * Ms_ns);
    ravik_sim_inject(0, ten.data(), ten.size()); // timed from the first waiting byte
    EXPECT_EQ(Waiting(h), 0u);
    ravik_sim_advance(100 * Ms_ns);
    EXPECT_EQ(Waiting(h), 20u);
    Received(h);

    auto inject = [](size_t n) {
        const Bytes b(n, 0x33);
        ravik_sim_inject(0, b.data(), b.size());
    };
    inject(61);
    EXPECT_EQ(Waiting(h), 0u);
    inject(1);
    EXPECT_EQ(Waiting(h), 62u) << "a full packet goes at once";
    Received(h);
    inject(70);
    EXPECT_EQ(Waiting(h), 62u);
    ravik_sim_advance(250 * Ms_ns);
    EXPECT_EQ(Waiting(h), 70u) << "the rest on the timer";
}

TEST(SimLatency, TheTimerCanBeSetByTheHost)
{
    Fresh_world();
    FT_HANDLE h = Open(0);
    Send(h, {0xC1});
    EXPECT_EQ(Waiting(h), 2u) << "no timer by default";
    Received(h);
    ASSERT_EQ(FT_SetLatencyTimer(h, 100), FT_OK);
    Send(h, {0xC1});
    EXPECT_EQ(Waiting(h), 0u);
    ASSERT_EQ(FT_SetLatencyTimer(h, 0), FT_OK);
    EXPECT_EQ(Waiting(h), 2u) << "a zero timer lets waiting bytes through";
}

TEST(SimLatency, CombinesWithTheWireRate)
{
    // 62 bytes at 100 baud take 6.2 s: the timer flushes 250 ms after the
    // first byte arrived, long before the packet fills.
    Fresh_world({{"RAVIK_SIM_BAUD", "100"}, {"RAVIK_SIM_LATENCY", "250"}});
    FT_HANDLE h = Open(0);
    const Bytes b(62, 0x77);
    ravik_sim_inject(0, b.data(), b.size());
    ravik_sim_advance(375 * Ms_ns);
    EXPECT_EQ(Waiting(h), 3u); // arrived at 100, 200, 300 ms; flushed at 350 ms
}

} // namespace
