// Calls from several threads at once, as a program's worker and its host
// threads make them.
#include "eventually.h"
#include "sim_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The read asks for three bytes and they come in three separate injections, so it has to go on
// waiting after a partial arrival. Some bytes may already be queued when the read starts, and the
// result is the same.
TEST(SimThreads, BlockedReadWakesForInjectedBytes)
{
    Fresh_world();
    FT_HANDLE h = Open(0);
    ASSERT_EQ(FT_SetTimeouts(h, 60000, 60000), FT_OK);
    uint8_t buffer[3] = {};
    uint32_t got = 0;
    FT_STATUS status = 99;
    std::thread reader([&] { status = FT_Read(h, buffer, 3, &got); });
    const Bytes bytes = {1, 2, 3};
    for (uint8_t b : bytes) ravik_sim_inject(0, &b, 1);
    // The join must come before the checks: status, got and buffer are plain variables that the
    // reader thread writes.
    reader.join();
    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + got), bytes);
}

TEST(SimThreads, BlockedReadEndsWhenTheHandleGoes)
{
    struct Row {
        const char* name;
        void (*end)(FT_HANDLE);
        FT_STATUS status;
    };
    const Row rows[] = {
        {"close", [](FT_HANDLE h) { FT_Close(h); }, FT_INVALID_HANDLE},
        {"reset", [](FT_HANDLE) { ravik_sim_reset(); }, FT_INVALID_HANDLE},
        {"unplug", [](FT_HANDLE) { ravik_sim_unplug(0); }, FT_IO_ERROR},
        {"timeout", [](FT_HANDLE) { ravik_sim_advance(61000 * Ms_ns); }, FT_OK},
    };
    // Each row builds its own world, because the row before it closed the handle, reset the
    // simulator or unplugged the device.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh_world();
        FT_HANDLE h = Open(0);
        ASSERT_EQ(FT_SetTimeouts(h, 60000, 60000), FT_OK);
        std::atomic<bool> started {false};
        // Atomic, since this thread polls it while the reader may be storing the result; 99 means
        // the read has not returned yet.
        std::atomic<FT_STATUS> status {99};
        std::thread reader([&] {
            uint8_t b;
            uint32_t got = 0;
            started = true;
            status = FT_Read(h, &b, 1, &got);
        });
        EXPECT_TRUE(test_support::Eventually([&] { return started.load(); }));
        // The end may come before the read blocks; either way it must not hang.
        row.end(h);
        if (row.status == FT_OK) {
            // A read still waiting ends at its time-out on the simulated clock.
            const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
            test_support::Eventually(
                [&] {
                    // If the first advance came before the read took its start time, the 60000 ms
                    // time-out still lies ahead. Each further advance of 61000 ms is longer than
                    // the whole time-out, so one made while the read waits ends it.
                    if (status != 99) return true;
                    ravik_sim_advance(61000 * Ms_ns);
                    return false;
                },
                std::chrono::seconds(1), pause);
        }
        reader.join();
        EXPECT_EQ(status, row.status);
    }
}

TEST(SimThreads, WriterAndPollingReaderShareADevice)
{
    Fresh_world({{"RAVIK_SIM_BAUD", "2000000"}, {"RAVIK_SIM_LATENCY", "1"}});
    FT_HANDLE h = Open(0);
    constexpr int Frames = 300;
    std::thread writer([&] {
        for (int i = 0; i < Frames; ++i) {
            const Bytes k = {0xAC, 0x03, 0xAD};
            uint32_t w;
            FT_Write(h, k.data(), 3, &w);
        }
    });
    Bytes got;
    ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
    // Counts bytes, not frames: 300 frames of 3 bytes make 900. A read may return fewer than 64
    // bytes and cut a frame anywhere, so the frames are taken apart only after the loop.
    while (got.size() < 3 * Frames) {
        uint8_t buffer[64];
        uint32_t n = 0;
        ASSERT_EQ(FT_Read(h, buffer, sizeof buffer, &n), FT_OK);
        got.insert(got.end(), buffer, buffer + n);
        uint32_t waiting = 0;
        FT_GetQueueStatus(h, &waiting);
    }
    writer.join();
    EXPECT_EQ(Bodies(got), std::vector<Bytes>(Frames, Bytes {0x03}));
}

} // namespace
