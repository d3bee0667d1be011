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

// A read with a time-out sleeps until the reply is readable: through the
// wire alone, or until the chip's next packet.
TEST(SimWire, BlockingReadWaitsForTheReply)
{
    struct Row {
        const char* baud;
        const char* latency;
    };
    for (const Row& row : {Row {"500000", "0"}, Row {"0", "20"}, Row {"500000", "20"}}) {
        SCOPED_TRACE(std::string("baud ") + row.baud + ", latency " + row.latency);
        Fresh_world({{"RAVIK_SIM_BAUD", row.baud}, {"RAVIK_SIM_LATENCY", row.latency}});
        FT_HANDLE h = Open(0);
        ASSERT_EQ(FT_SetTimeouts(h, 5000, 5000), FT_OK);
        Send(h, {0xAC, 0x00, 0xAD});
        if (std::string(row.latency) != "0") { EXPECT_EQ(Waiting(h), 0u) << "held for the chip's packet"; }
        uint8_t buffer[5] = {};
        uint32_t got = 0;
        ASSERT_EQ(FT_Read(h, buffer, 5, &got), FT_OK);
        EXPECT_EQ(Bytes(buffer, buffer + got), (Bytes {0xAC, 0x00, 0x05, 0x01, 0xAD}));
    }
}

// The chip's latency timer and event character. Times are ms on the
// simulator's clock from the world's reset, where the timer starts; each
// step advances the clock, injects device bytes, then counts what the host
// can read. The clock is held, so only the steps move it.
TEST(SimLatency, ChipSendsOnAFullPacketTheEventCharacterOrTheTimer)
{
    struct Step {
        uint64_t advance_ms;
        Bytes inject;
        uint32_t waiting;
    };
    struct Row {
        const char* name;
        const char* latency; // RAVIK_SIM_LATENCY; empty: the chip's default
        int event;           // FT_SetChars(0xAD, event, ...); -1: not called
        std::vector<Step> steps;
    };
    const Bytes lone = {0x55};
    const Bytes frame = {0xAC, 0x03, 0xAD};
    const Bytes b61(61, 0x33), b62(62, 0x33), b70(70, 0x33);
    const Row rows[] = {
        {"a lone byte goes at the next timer boundary, not a period after itself", "200", -1,
            {{60, lone, 0}, {120, {}, 0}, {40, {}, 1}}},
        {"the timer keeps its period while nothing waits", "200", -1,
            {{460, lone, 0}, {120, {}, 0}, {40, {}, 1}}},
        {"the default timer is the chip's 16 ms", "", -1, {{0, lone, 0}, {24, {}, 1}}},
        {"a zero timer sends at once", "0", -1, {{0, lone, 1}}},
        {"61 bytes wait for the timer", "200", -1, {{60, b61, 0}, {160, {}, 61}}},
        {"62 bytes go at once", "200", -1, {{60, b62, 62}}},
        {"a full packet restarts the timer; the rest waits for it", "200", -1,
            {{60, b70, 62}, {160, {}, 62}, {60, {}, 70}}},
        {"a frame ending in the event character goes at once", "200", 1, {{60, frame, 3}}},
        {"the event character as the first byte waiting waits for the timer", "200", 1,
            {{60, {0xAD}, 0}, {160, {}, 1}}},
        {"the event character behind bytes already sent is the first waiting", "200", 1,
            {{60, {0xAC, 0x03}, 0}, {160, {}, 2}, {0, {0xAD}, 2}, {200, {}, 3}}},
        {"the event character restarts the timer", "200", 1,
            {{60, frame, 3}, {0, lone, 3}, {160, {}, 3}, {60, {}, 4}}},
        {"a disabled event character is a plain byte", "200", 0, {{60, frame, 0}, {160, {}, 3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh_world({{"RAVIK_SIM_LATENCY", row.latency}, {"RAVIK_SIM_CLOCK", "held"}});
        FT_HANDLE h = Open(0);
        if (row.event >= 0) { ASSERT_EQ(FT_SetChars(h, 0xAD, uint8_t(row.event), 0, 0), FT_OK); }
        uint64_t at = 0;
        for (const Step& step : row.steps) {
            at += step.advance_ms;
            ravik_sim_advance(step.advance_ms * Ms_ns);
            ravik_sim_inject(0, step.inject.data(), step.inject.size());
            EXPECT_EQ(Waiting(h), step.waiting) << "at " << at << " ms";
        }
    }
}

TEST(SimLatency, TheTimerCanBeSetByTheHost)
{
    Fresh_world();
    FT_HANDLE h = Open(0);
    Send(h, {0xC1});
    EXPECT_EQ(Waiting(h), 2u) << "the tests' instant chip";
    Received(h);
    ASSERT_EQ(FT_SetLatencyTimer(h, 100), FT_OK);
    Send(h, {0xC1});
    EXPECT_EQ(Waiting(h), 0u);
    ravik_sim_advance(80 * Ms_ns);
    EXPECT_EQ(Waiting(h), 0u) << "the timer restarted with its new value";
    ravik_sim_advance(40 * Ms_ns);
    EXPECT_EQ(Waiting(h), 2u);
    Received(h);
    Send(h, {0xC1});
    ASSERT_EQ(FT_SetLatencyTimer(h, 0), FT_OK);
    EXPECT_EQ(Waiting(h), 2u) << "a zero timer lets waiting bytes through";
}

TEST(SimLatency, CombinesWithTheWireRate)
{
    // At 100 baud the bytes reach the chip at 100, 200, 300, 400 ms; the
    // timer's boundaries are at 250 and 500 ms.
    Fresh_world({{"RAVIK_SIM_BAUD", "100"}, {"RAVIK_SIM_LATENCY", "250"}});
    FT_HANDLE h = Open(0);
    const Bytes b(62, 0x77);
    ravik_sim_inject(0, b.data(), b.size());
    ravik_sim_advance(375 * Ms_ns);
    EXPECT_EQ(Waiting(h), 2u);
    ravik_sim_advance(250 * Ms_ns);
    EXPECT_EQ(Waiting(h), 4u);
}

} // namespace
