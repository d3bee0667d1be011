// The transfer engine's reactions, step by step: replies are injected into a
// silent simulated interface and no tick is given unless a case needs one, so
// "repeated at once" means repeated without any time-out.
#include "device_access/device_access.h"
#include "loader/transfer.h"
#include "loader_world.h"
#include "sim/ravik_sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

class LoaderTransfer : public testing::Test {
protected:
    void SetUp() override
    {
        Sim_setup(1, "silent");
        ASSERT_TRUE(Load_driver());
        ASSERT_EQ(1, Enumerate_devices());
        ASSERT_TRUE(Open_device(Transfer_device(), 0, Loader_flavour));
        image.bytes.fill(0x5A);
    }
    void TearDown() override { Transfer_join(); }

    Flash_image image;

    static void Reply(std::initializer_list<uint8_t> bytes)
    {
        const std::vector<uint8_t> v(bytes);
        ravik_sim_inject(0, v.data(), v.size());
    }
    static bool Sent(size_t count)
    {
        return Eventually([&] { return Sim_received(0).size() >= count; }) && Sim_received(0).size() == count;
    }
    // The worker counts a block just after writing it: the bytes may be seen first.
    static bool Counted(int32_t next_address)
    {
        return Eventually([&] { return Transfer_view().next_address == next_address; });
    }
    // Ticks (fast) until the transfer ends.
    static void Tick_to_the_end()
    {
        ASSERT_TRUE(Eventually([] {
            for (int i = 0; i < 100; ++i) Transfer_tick();
            return !Transfer_view().Running();
        }));
        Transfer_join();
    }
};

TEST_F(LoaderTransfer, WrongRepliesAreRepeatedAtOnce)
{
    Start_transfer(image);
    ASSERT_TRUE(Sent(1));
    Reply({'C', 'C'});
    ASSERT_TRUE(Sent(2)) << "a wrong greeting reply repeats the greeting";
    EXPECT_EQ(Greeting_retries - 1, Transfer_view().retries_left) << "and uses one of the repeats";
    Reply({'C', 'K', 'K'}); // the extra byte is discarded with the reply
    ASSERT_TRUE(Sent(2 + Block_frame_size)) << "the greeting's reply leads straight to the first block";
    EXPECT_EQ(Transfer_phase::blocks, Transfer_view().phase);
    EXPECT_TRUE(Counted(Block_size));
    Reply({'k'});
    ASSERT_TRUE(Sent(2 + 2 * Block_frame_size));
    EXPECT_EQ(Block_retries - 1, Transfer_view().retries_left);
    EXPECT_EQ(Block_size, Transfer_view().next_address) << "the same block again";
    Reply({'K'});
    ASSERT_TRUE(Sent(2 + 3 * Block_frame_size));
    EXPECT_TRUE(Counted(2 * Block_size));

    Tick_to_the_end();
    const Sent_stream sent = Split_sent(Sim_received(0));
    EXPECT_EQ(2, sent.greetings);
    ASSERT_EQ(3u + Block_retries, sent.frames.size()) << "block 1 sent once and repeated 10 times";
    for (size_t i = 2; i < sent.frames.size(); ++i) EXPECT_EQ(sent.frames[2], sent.frames[i]);
    EXPECT_EQ(Transfer_phase::no_answer, Transfer_view().phase);
    EXPECT_FALSE(Take_done());
    EXPECT_TRUE(Take_no_answer());
    EXPECT_EQ(Transfer_phase::idle, Transfer_view().phase) << "taken";
    EXPECT_EQ(0, ravik_sim_is_open(0));
    EXPECT_EQ(0, ravik_sim_lines(0));
}

TEST_F(LoaderTransfer, GreetingTimesOutInTicks)
{
    Start_transfer(image);
    ASSERT_TRUE(Sent(1));
    for (int i = 0; i < Greeting_ticks - 1; ++i) Transfer_tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1u, Sim_received(0).size()) << "not repeated before its 5 ticks";
    Transfer_tick();
    ASSERT_TRUE(Sent(2));
    EXPECT_EQ(Greeting_ticks, Transfer_view().countdown);
}

TEST_F(LoaderTransfer, RecoversFromAnInvalidHandle)
{
    Start_transfer(image);
    ASSERT_TRUE(Sent(1));
    // The handle goes bad behind the worker's back; it reopens the device.
    Driver.FT_Close(Device_handle(Transfer_device()));
    ASSERT_TRUE(Eventually([] { return ravik_sim_is_open(0) == 1; }));
    Reply({'C', 'K'});
    ASSERT_TRUE(Sent(1 + Block_frame_size)) << "the transfer goes on on the new handle";
}

TEST_F(LoaderTransfer, JoinStopsARunningTransfer)
{
    Start_transfer(image);
    ASSERT_TRUE(Sent(1));
    Transfer_join();
    EXPECT_EQ(Transfer_phase::idle, Transfer_view().phase) << "stopped, neither flag set";
    EXPECT_EQ(0, ravik_sim_is_open(0));

    // A new transfer after a new open works as the first did.
    ASSERT_TRUE(Open_device(Transfer_device(), 0, Loader_flavour));
    Start_transfer(image);
    ASSERT_TRUE(Sent(2));
    Tick_to_the_end();
    EXPECT_TRUE(Take_no_answer());
    EXPECT_EQ(2u + Greeting_retries, Sim_received(0).size());
}

} // namespace
