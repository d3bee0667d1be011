// The receive hand-over: frames from a RAVDLL link's thread, taken in batches
// by a reader that waits on the descriptor; one hand-over per bus.
#include "receive.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Hand_over_ptr = std::unique_ptr<Ravik_hand_over, void (*)(Ravik_hand_over*)>;

Hand_over_ptr Open(bool own_frames = false)
{
    return Hand_over_ptr(Ravik_receive_open(own_frames ? 1 : 0), Ravik_receive_close);
}

bool Readable(Ravik_hand_over* h, int timeout_ms = 0)
{
    pollfd waiting {Ravik_receive_descriptor(h), POLLIN, 0};
    return poll(&waiting, 1, timeout_ms) == 1;
}

std::vector<Ravik_received> Take_all(Ravik_hand_over* h)
{
    std::vector<Ravik_received> taken;
    Ravik_received batch[100];
    while (int32_t n = Ravik_receive_take(h, batch, 100)) taken.insert(taken.end(), batch, batch + n);
    return taken;
}

Ravdll_frame Frame(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp,
    uint32_t flags = 0, int64_t host_time_us = 1700000000123456)
{
    Ravdll_frame f {};
    f.identifier = identifier;
    f.length = length;
    if (data) std::memcpy(f.data, data, size_t(length));
    f.timestamp = timestamp;
    f.flags = flags;
    f.host_time_us = host_time_us;
    return f;
}

void Receive(Ravik_hand_over* h, uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    const Ravdll_frame f = Frame(identifier, data, length, timestamp);
    Ravik_receive_received(h, &f);
}

} // namespace

TEST(ReceiveHandOver, TheDescriptorIsReadableWhileFramesWaitOrOnceInterrupted)
{
    auto h = Open();
    ASSERT_TRUE(h);
    ASSERT_GE(Ravik_receive_descriptor(h.get()), 0);
    EXPECT_FALSE(Readable(h.get()));
    const uint8_t data[] = {0x11, 0x22, 0x33};
    Receive(h.get(), 0x80000123, data, 3, 77);
    Receive(h.get(), 0x40000456, nullptr, 0, 78); // no data
    EXPECT_TRUE(Readable(h.get()));
    Ravik_received one[1];
    ASSERT_EQ(Ravik_receive_take(h.get(), one, 1), 1);
    EXPECT_TRUE(Readable(h.get())); // one still waits
    EXPECT_EQ(one[0].identifier, 0x80000123u);
    EXPECT_EQ(one[0].timestamp, 77u);
    ASSERT_EQ(one[0].length, 3);
    EXPECT_EQ(std::memcmp(one[0].data, data, 3), 0);
    EXPECT_DOUBLE_EQ(one[0].host_time, 1700000000.123456);
    EXPECT_EQ(one[0].flags, 0u);
    ASSERT_EQ(Ravik_receive_take(h.get(), one, 1), 1);
    EXPECT_EQ(one[0].identifier, 0x40000456u);
    EXPECT_EQ(one[0].length, 0);
    EXPECT_FALSE(Readable(h.get()));
    EXPECT_EQ(Ravik_receive_take(h.get(), one, 1), 0);
    EXPECT_EQ(Ravik_receive_take(h.get(), nullptr, 1), 0);

    // Interrupted: readable with nothing to take, for good.
    Ravik_receive_interrupt(h.get());
    EXPECT_TRUE(Readable(h.get()));
    EXPECT_EQ(Ravik_receive_take(h.get(), one, 1), 0);
    EXPECT_TRUE(Readable(h.get()));

    // Null hand-overs are refused, not followed.
    EXPECT_EQ(Ravik_receive_descriptor(nullptr), -1);
    EXPECT_EQ(Ravik_receive_take(nullptr, one, 1), 0);
    Ravik_receive_received(nullptr, nullptr);
    Ravik_receive_interrupt(nullptr);
    Ravik_receive_close(nullptr);
}

TEST(ReceiveHandOver, OwnFramesComeFromConfirmationsOnlyWhenAskedFor)
{
    const uint8_t data[] = {0x42};
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own);
        auto h = Open(own);
        ASSERT_TRUE(h);
        // The interface's return of a sent frame is left out either way...
        const Ravdll_frame returned = Frame(0x123, data, 1, 5, RAVDLL_FRAME_OWN);
        Ravik_receive_received(h.get(), &returned);
        EXPECT_FALSE(Readable(h.get()));
        // ...the confirmation is the own frame, with its time.
        const Ravdll_frame confirmed = Frame(0x123, data, 1, 0, 0, 1700000001000000);
        Ravik_receive_confirmed(h.get(), &confirmed);
        const std::vector<Ravik_received> taken = Take_all(h.get());
        ASSERT_EQ(taken.size(), own ? 1u : 0u);
        if (own) {
            EXPECT_EQ(taken[0].flags, uint32_t(RAVIK_RECEIVED_OWN));
            EXPECT_EQ(taken[0].identifier, 0x123u);
            EXPECT_EQ(taken[0].data[0], 0x42);
            EXPECT_DOUBLE_EQ(taken[0].host_time, 1700000001.0);
        }
    }
}

TEST(ReceiveHandOver, EachBusHasItsOwn)
{
    auto a = Open();
    auto b = Open();
    ASSERT_TRUE(a && b);
    EXPECT_NE(Ravik_receive_descriptor(a.get()), Ravik_receive_descriptor(b.get()));
    const uint8_t data[] = {0x01};
    Receive(a.get(), 0x1, data, 1, 0);
    EXPECT_TRUE(Readable(a.get()));
    EXPECT_FALSE(Readable(b.get()));
    Ravik_receive_interrupt(b.get());
    EXPECT_EQ(Take_all(b.get()).size(), 0u);
    EXPECT_EQ(Take_all(a.get()).size(), 1u);
}

TEST(ReceiveHandOver, AReaderGetsEveryFrameInOrderWhileTheLinkDelivers)
{
    auto h = Open();
    ASSERT_TRUE(h);
    // More than the hand-over keeps before moving the waiting frames up, in bursts.
    constexpr uint32_t count = 40000;
    std::thread link([&h] {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t data[8] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), 0, 0, 0, 0, 0xA5};
            Receive(h.get(), i, data, int32_t(i % 9), i);
            if (i % 5000 == 0) std::this_thread::yield();
        }
    });
    uint32_t next = 0;
    Ravik_received batch[300];
    while (next < count) {
        ASSERT_TRUE(Readable(h.get(), 10000)) << next;
        const int32_t n = Ravik_receive_take(h.get(), batch, 300);
        for (int32_t k = 0; k < n; ++k, ++next) {
            const Ravik_received& frame = batch[k];
            ASSERT_EQ(frame.identifier, next);
            ASSERT_EQ(frame.length, int32_t(next % 9));
            if (frame.length >= 3) { ASSERT_EQ(frame.data[2], uint8_t(next >> 16)); }
        }
    }
    link.join();
    EXPECT_TRUE(Take_all(h.get()).empty());
    EXPECT_FALSE(Readable(h.get()));
}

TEST(ReceiveHandOver, FramesLeaveTheDescriptorAloneWhileTheReaderTakesAtItsOwnPace)
{
    auto h = Open();
    ASSERT_TRUE(h);
    const uint8_t data[] = {0x11};
    Receive(h.get(), 0x1, data, 1, 0);
    ASSERT_TRUE(Readable(h.get()));
    Ravik_receive_wake_on_frames(h.get(), 0);
    EXPECT_FALSE(Readable(h.get())); // the waiting frame no longer wakes the reader
    Receive(h.get(), 0x2, data, 1, 1);
    EXPECT_FALSE(Readable(h.get()));
    Ravik_received batch[4];
    ASSERT_EQ(Ravik_receive_take(h.get(), batch, 4), 2); // but it is taken in order
    EXPECT_EQ(batch[0].identifier, 0x1u);
    EXPECT_EQ(batch[1].identifier, 0x2u);

    // Turned on again with frames waiting: readable at once.
    Receive(h.get(), 0x3, data, 1, 2);
    EXPECT_FALSE(Readable(h.get()));
    Ravik_receive_wake_on_frames(h.get(), 1);
    EXPECT_TRUE(Readable(h.get()));
    EXPECT_EQ(Take_all(h.get()).size(), 1u);
    EXPECT_FALSE(Readable(h.get()));

    // An interruption still wakes the reader.
    Ravik_receive_wake_on_frames(h.get(), 0);
    Ravik_receive_interrupt(h.get());
    EXPECT_TRUE(Readable(h.get()));
}

TEST(ReceiveHandOver, WhileFramesLeaveTheDescriptorAloneTheEndOfTheirBurstMakesItReadable)
{
    auto h = Open();
    ASSERT_TRUE(h);
    const uint8_t data[] = {0x11};
    Ravik_receive_wake_on_frames(h.get(), 0);
    Ravik_receive_burst_gap(h.get(), 10000000); // 10 s: no burst ends within this test
    Receive(h.get(), 0x1, data, 1, 0);
    EXPECT_FALSE(Readable(h.get()));

    Ravik_receive_burst_gap(h.get(), 20000); // 20 ms
    Receive(h.get(), 0x2, data, 1, 1);
    EXPECT_TRUE(Readable(h.get(), 10000)); // 20-30 ms after the last frame
    ASSERT_EQ(Take_all(h.get()).size(), 2u);
    EXPECT_FALSE(Readable(h.get())); // the take emptied the hand-over: the timer is off

    // Frames that wake the reader again stop the timer...
    Receive(h.get(), 0x3, data, 1, 2);
    Ravik_receive_wake_on_frames(h.get(), 1);
    EXPECT_TRUE(Readable(h.get()));
    ASSERT_EQ(Take_all(h.get()).size(), 1u);
    EXPECT_FALSE(Readable(h.get(), 100));
    // ...and a gap of 0 turns the timer off.
    Ravik_receive_burst_gap(h.get(), 0);
    Ravik_receive_wake_on_frames(h.get(), 0);
    Receive(h.get(), 0x4, data, 1, 3);
    EXPECT_FALSE(Readable(h.get(), 100));
    EXPECT_EQ(Take_all(h.get()).size(), 1u);
}
