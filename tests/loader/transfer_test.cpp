// The transfer engine's reactions, step by step: replies are injected into a
// silent simulated interface and no tick is given unless a case needs one, so
// "repeated at once" means repeated without any time-out.
#include "device_access.h"
#include "transfer.h"
#include "loader_world.h"
#include "ravik_sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

using namespace ravik::device_access;
using namespace ravik::loader;

namespace {

class LoaderTransfer : public testing::Test {
protected:
    void SetUp() override
    {
        Sim_setup(1, "silent");
        ASSERT_TRUE(Load_driver());
        ASSERT_EQ(1, Enumerate_devices());
        image.bytes.fill(0x5A);
    }

    Flash_image image;

    // Device 0, opened as the loader opens it.
    static std::unique_ptr<Device> Opened()
    {
        auto device = std::make_unique<Device>();
        EXPECT_TRUE(Open_device(*device, 0, Loader_flavour));
        return device;
    }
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
    static bool Counted(const Transfer& transfer, int32_t next_address)
    {
        return Eventually([&] { return transfer.View().next_address == next_address; });
    }
    // Ticks (fast) until the transfer ends.
    static void Tick_to_the_end(Transfer& transfer)
    {
        ASSERT_TRUE(Eventually([&] {
            transfer.Tick(100);
            return transfer.View().Ended();
        }));
    }
};

TEST_F(LoaderTransfer, WrongRepliesAreRepeatedAtOnce)
{
    Transfer transfer(Opened(), image);
    ASSERT_TRUE(Sent(1));
    Reply({'C', 'C'});
    ASSERT_TRUE(Sent(2)) << "a wrong greeting reply repeats the greeting";
    EXPECT_EQ(Greeting_retries - 1, transfer.View().retries_left) << "and uses one of the repeats";
    Reply({'C', 'K', 'K'}); // the extra byte is discarded with the reply
    ASSERT_TRUE(Sent(2 + Block_frame_size)) << "the greeting's reply leads straight to the first block";
    EXPECT_EQ(Transfer_phase::blocks, transfer.View().phase);
    EXPECT_TRUE(Counted(transfer, Block_size));
    Reply({'k'});
    ASSERT_TRUE(Sent(2 + 2 * Block_frame_size));
    EXPECT_EQ(Block_retries - 1, transfer.View().retries_left);
    EXPECT_EQ(Block_size, transfer.View().next_address) << "the same block again";
    Reply({'K'});
    ASSERT_TRUE(Sent(2 + 3 * Block_frame_size));
    EXPECT_TRUE(Counted(transfer, 2 * Block_size));

    Tick_to_the_end(transfer);
    const Sent_stream sent = Split_sent(Sim_received(0));
    EXPECT_EQ(2, sent.greetings);
    ASSERT_EQ(3u + Block_retries, sent.frames.size()) << "block 1 sent once and repeated 10 times";
    for (size_t i = 2; i < sent.frames.size(); ++i) EXPECT_EQ(sent.frames[2], sent.frames[i]);
    EXPECT_EQ(Transfer_phase::no_answer, transfer.View().phase);
    EXPECT_EQ(0, ravik_sim_is_open(0)) << "closed before the ending shows";
    EXPECT_EQ(0, ravik_sim_lines(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Transfer_phase::no_answer, transfer.View().phase) << "the ending stays until the transfer goes";
}

TEST_F(LoaderTransfer, GreetingTimesOutInTicks)
{
    Transfer transfer(Opened(), image);
    ASSERT_TRUE(Sent(1));
    transfer.Tick(Greeting_ticks - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1u, Sim_received(0).size()) << "not repeated before its 5 ticks";
    transfer.Tick();
    ASSERT_TRUE(Sent(2));
    EXPECT_EQ(Greeting_ticks, transfer.View().countdown);
}

TEST_F(LoaderTransfer, RecoversFromAnInvalidHandle)
{
    std::unique_ptr<Device> device = Opened();
    Device& used = *device;
    Transfer transfer(std::move(device), image);
    ASSERT_TRUE(Sent(1));
    // The handle goes bad behind the worker's back; it reopens the device.
    Driver.FT_Close(Device_handle(used));
    ASSERT_TRUE(Eventually([] { return ravik_sim_is_open(0) == 1; }));
    Reply({'C', 'K'});
    ASSERT_TRUE(Sent(1 + Block_frame_size)) << "the transfer goes on on the new handle";
}

// A greeting repeated before the bootloader's reply came is answered too,
// after the first block went out: that late 'C', 'K' (read at once or byte
// by byte) acknowledges nothing, and the block waits for its own 'K'.
TEST_F(LoaderTransfer, LateRepliesToRepeatedGreetingsAcknowledgeNoBlock)
{
    const std::vector<std::vector<uint8_t>> late_replies[] = {{{'C', 'K'}}, {{'C'}, {'K'}}};
    for (const auto& late : late_replies) {
        SCOPED_TRACE(late.size());
        SetUp();
        Transfer transfer(Opened(), image);
        ASSERT_TRUE(Sent(1));
        transfer.Tick(Greeting_ticks);
        ASSERT_TRUE(Sent(2)) << "the greeting repeated";
        Reply({'C', 'K'});
        ASSERT_TRUE(Sent(2 + Block_frame_size));
        EXPECT_TRUE(Counted(transfer, Block_size));
        for (const auto& bytes : late) {
            ravik_sim_inject(0, bytes.data(), bytes.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(2 + Block_frame_size, Sim_received(0).size()) << "neither the next block nor a repeat";
        EXPECT_EQ(Block_retries, transfer.View().retries_left);
        Reply({'K'});
        ASSERT_TRUE(Sent(2 + 2 * Block_frame_size)) << "the block's own 'K' sends the next";
        EXPECT_EQ(Block_retries, transfer.View().retries_left);
    }
}

TEST_F(LoaderTransfer, JoinStopsARunningTransfer)
{
    {
        Transfer transfer(Opened(), image);
        ASSERT_TRUE(Sent(1));
        EXPECT_TRUE(transfer.View().Running());
    } // destroyed while running: stopped
    EXPECT_EQ(0, ravik_sim_is_open(0));
    EXPECT_EQ(0, ravik_sim_lines(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1u, Sim_received(0).size()) << "nothing written after the stop";

    // A new transfer on a new open works as the first did.
    Transfer transfer(Opened(), image);
    ASSERT_TRUE(Sent(2));
    Tick_to_the_end(transfer);
    EXPECT_EQ(Transfer_phase::no_answer, transfer.View().phase);
    EXPECT_EQ(2u + Greeting_retries, Sim_received(0).size());
}

} // namespace
