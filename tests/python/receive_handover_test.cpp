// The receive hand-over: frames from RAVDLL's link thread, taken in batches
// by a reader that waits on the descriptor.
#include "receive.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

bool Readable(int timeout_ms = 0)
{
    pollfd waiting {Ravik_receive_descriptor(), POLLIN, 0};
    return poll(&waiting, 1, timeout_ms) == 1;
}

std::vector<Ravik_received> Take_all()
{
    std::vector<Ravik_received> taken;
    Ravik_received batch[100];
    while (int32_t n = Ravik_receive_take(batch, 100)) taken.insert(taken.end(), batch, batch + n);
    return taken;
}

class ReceiveHandOver : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(Ravik_receive_descriptor(), 0);
        Ravik_receive_reset();
    }
};

} // namespace

TEST_F(ReceiveHandOver, TheDescriptorIsReadableWhileFramesWaitOrOnceInterrupted)
{
    EXPECT_FALSE(Readable());
    const uint8_t data[] = {0x11, 0x22, 0x33};
    Ravik_receive_frame(0x80000123, data, 3, 77);
    Ravik_receive_frame(0x40000456, nullptr, 0, 78); // no data
    EXPECT_TRUE(Readable());
    Ravik_received one[1];
    ASSERT_EQ(Ravik_receive_take(one, 1), 1);
    EXPECT_TRUE(Readable()); // one still waits
    EXPECT_EQ(one[0].identifier, 0x80000123u);
    EXPECT_EQ(one[0].timestamp, 77u);
    ASSERT_EQ(one[0].length, 3);
    EXPECT_EQ(std::memcmp(one[0].data, data, 3), 0);
    EXPECT_GT(one[0].host_time, 1e9);
    ASSERT_EQ(Ravik_receive_take(one, 1), 1);
    EXPECT_EQ(one[0].identifier, 0x40000456u);
    EXPECT_EQ(one[0].length, 0);
    EXPECT_FALSE(Readable());
    EXPECT_EQ(Ravik_receive_take(one, 1), 0);
    EXPECT_EQ(Ravik_receive_take(nullptr, 1), 0);

    // Interrupted: readable with nothing to take, until the reset, which also drops frames.
    Ravik_receive_interrupt();
    EXPECT_TRUE(Readable());
    EXPECT_EQ(Ravik_receive_take(one, 1), 0);
    EXPECT_TRUE(Readable());
    Ravik_receive_frame(0x1, data, 1, 0);
    Ravik_receive_reset();
    EXPECT_FALSE(Readable());
    EXPECT_EQ(Ravik_receive_take(one, 1), 0);
}

TEST_F(ReceiveHandOver, AReaderGetsEveryFrameInOrderWhileTheLinkDelivers)
{
    // More than the hand-over keeps before moving the waiting frames up, in bursts.
    constexpr uint32_t count = 40000;
    std::thread link([] {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t data[8] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), 0, 0, 0, 0, 0xA5};
            Ravik_receive_frame(i, data, int32_t(i % 9), i);
            if (i % 5000 == 0) std::this_thread::yield();
        }
    });
    uint32_t next = 0;
    Ravik_received batch[300];
    while (next < count) {
        ASSERT_TRUE(Readable(10000)) << next;
        const int32_t n = Ravik_receive_take(batch, 300);
        for (int32_t k = 0; k < n; ++k, ++next) {
            const Ravik_received& frame = batch[k];
            ASSERT_EQ(frame.identifier, next);
            ASSERT_EQ(frame.length, int32_t(next % 9));
            if (frame.length >= 3) { ASSERT_EQ(frame.data[2], uint8_t(next >> 16)); }
        }
    }
    link.join();
    EXPECT_TRUE(Take_all().empty());
    EXPECT_FALSE(Readable());
}

TEST_F(ReceiveHandOver, FramesLeaveTheDescriptorAloneWhileTheReaderTakesAtItsOwnPace)
{
    const uint8_t data[] = {0x11};
    Ravik_receive_frame(0x1, data, 1, 0);
    ASSERT_TRUE(Readable());
    Ravik_receive_wake_on_frames(0);
    EXPECT_FALSE(Readable()); // the waiting frame no longer wakes the reader
    Ravik_receive_frame(0x2, data, 1, 1);
    EXPECT_FALSE(Readable());
    Ravik_received batch[4];
    ASSERT_EQ(Ravik_receive_take(batch, 4), 2); // but it is taken in order
    EXPECT_EQ(batch[0].identifier, 0x1u);
    EXPECT_EQ(batch[1].identifier, 0x2u);

    // Turned on again with frames waiting: readable at once.
    Ravik_receive_frame(0x3, data, 1, 2);
    EXPECT_FALSE(Readable());
    Ravik_receive_wake_on_frames(1);
    EXPECT_TRUE(Readable());
    EXPECT_EQ(Take_all().size(), 1u);
    EXPECT_FALSE(Readable());

    // An interruption still wakes the reader, and a reset turns frames' wake-ups on again.
    Ravik_receive_wake_on_frames(0);
    Ravik_receive_interrupt();
    EXPECT_TRUE(Readable());
    Ravik_receive_reset();
    EXPECT_FALSE(Readable());
    Ravik_receive_frame(0x4, data, 1, 3);
    EXPECT_TRUE(Readable());
}

TEST_F(ReceiveHandOver, WhileFramesLeaveTheDescriptorAloneTheEndOfTheirBurstMakesItReadable)
{
    const uint8_t data[] = {0x11};
    Ravik_receive_wake_on_frames(0);
    Ravik_receive_burst_gap(10000000); // 10 s: no burst ends within this test
    Ravik_receive_frame(0x1, data, 1, 0);
    EXPECT_FALSE(Readable());

    Ravik_receive_burst_gap(20000); // 20 ms
    Ravik_receive_frame(0x2, data, 1, 1);
    EXPECT_TRUE(Readable(10000)); // 20-30 ms after the last frame
    ASSERT_EQ(Take_all().size(), 2u);
    EXPECT_FALSE(Readable()); // the take emptied the hand-over: the timer is off

    // Frames that wake the reader again stop the timer...
    Ravik_receive_frame(0x3, data, 1, 2);
    Ravik_receive_wake_on_frames(1);
    EXPECT_TRUE(Readable());
    ASSERT_EQ(Take_all().size(), 1u);
    EXPECT_FALSE(Readable(100));
    // ...and a reset drops the gap.
    Ravik_receive_reset();
    Ravik_receive_wake_on_frames(0);
    Ravik_receive_frame(0x4, data, 1, 3);
    EXPECT_FALSE(Readable(100));
    EXPECT_EQ(Take_all().size(), 1u);
}
