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

// A coarse timer's steps (Windows' default, 16 ticks each) keep the
// greeting's pace: 16 ticks are three 5-tick time-outs, so three repeats,
// and the 100 repeats take the ticks they stand for, not more steps.
TEST_F(LoaderTransfer, CoarseStepsKeepTheGreetingsPace)
{
    Transfer transfer(Opened(), image);
    ASSERT_TRUE(Sent(1));
    transfer.Tick(16);
    ASSERT_TRUE(Sent(4)) << "three repeats for 16 ticks";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(4u, Sim_received(0).size());
    EXPECT_EQ(Greeting_ticks - 1, transfer.View().countdown) << "the tick left over counts";
    int steps = 1;
    while (!transfer.View().Ended() && steps < 100) {
        const size_t before = Sim_received(0).size();
        transfer.Tick(16);
        ++steps;
        // The worker has written this step's repeats (or given up) before the next step.
        Eventually([&] { return transfer.View().Ended() || Sim_received(0).size() >= before + 3; });
    }
    ASSERT_TRUE(Eventually([&] { return transfer.View().Ended(); }));
    EXPECT_EQ(Transfer_phase::no_answer, transfer.View().phase);
    EXPECT_EQ(size_t(1 + Greeting_retries), Sim_received(0).size());
    EXPECT_EQ(((Greeting_retries + 1) * Greeting_ticks + 15) / 16, steps) << "the ticks of 101 time-outs, 16 a step";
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

// The bootloader answers every greeting that reached it with 'C', 'K', all
// before the first block's 'K', and the driver hands the stream over in
// reads of any size. Whatever the split, the first block is acknowledged
// only by its own 'K': never by a greeting reply's second half, never by a
// byte read before the block was written.
struct Reply_split {
    const char* name;
    bool repeat_first;                 // the greeting repeated before any reply byte came (else after its 'C')
    int greetings;                     // greetings written before the first block
    std::vector<std::string> reads;    // each handed over in a read of its own
    bool acknowledged;                 // the last 'K' is the first block's own
    int repeats = 0;                   // of the first block, for a reply that is none of the above
};

const Reply_split Reply_splits[] = {
    {"one greeting", true, 1, {"CK", "K"}, true},
    // No second greeting went out: its 'C' is a wrong reply, the 'K' read with it came before the repeat.
    {"one greeting, a second reply is none", true, 1, {"CK", "CK"}, false, 1},
    {"a byte a read", true, 2, {"C", "K", "C", "K", "K"}, true},
    {"the late 'C' at a read's end", true, 2, {"CKC", "K", "K"}, true},
    {"the late reply whole", true, 2, {"CK", "CK", "K"}, true},
    {"the late reply with the block's", true, 2, {"CK", "CKK"}, true},
    {"the late reply split", true, 2, {"CK", "C", "KK"}, true},
    {"'C' ends the first read", true, 2, {"C", "KC", "K", "K"}, true},
    {"both replies in one read", true, 2, {"CKCK", "K"}, true},
    // Read before the first block was written: that 'K' is no block's.
    {"all in one read", true, 2, {"CKCKK"}, false},
    {"repeated after the 'C': a byte a read", false, 2, {"K", "C", "K", "K"}, true},
    {"repeated after the 'C': late 'C' at a read's end", false, 2, {"KC", "K", "K"}, true},
    {"repeated after the 'C': the rest in one read", false, 2, {"KCKK"}, false},
};

TEST_F(LoaderTransfer, FirstBlockIsAcknowledgedOnlyByItsOwnReply)
{
    for (const Reply_split& split : Reply_splits) {
        SCOPED_TRACE(split.name);
        SetUp();
        Transfer transfer(Opened(), image);
        ASSERT_TRUE(Sent(1));
        // Handed over, and read unless it is a lone byte while the greeting
        // waits (its reply is two bytes): that one is read with the next.
        const auto read_by_host = [&](const std::string& bytes) {
            ravik_sim_inject(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            return Eventually([&] {
                const size_t unread = ravik_sim_unread(0);
                return unread == 0 || (unread == 1 && transfer.View().phase == Transfer_phase::greeting);
            });
        };
        if (split.greetings == 2 && split.repeat_first) {
            transfer.Tick(Greeting_ticks);
            ASSERT_TRUE(Sent(2));
        } else if (split.greetings == 2) {
            // The 'C' waits unread (a greeting reply is two bytes) while the greeting goes again.
            const uint8_t c = 'C';
            ravik_sim_inject(0, &c, 1);
            transfer.Tick(Greeting_ticks);
            ASSERT_TRUE(Sent(2));
        }
        const size_t first_block_sent = split.greetings + (1 + split.repeats) * Block_frame_size;
        for (size_t i = 0; i < split.reads.size(); ++i) {
            ASSERT_TRUE(read_by_host(split.reads[i]));
            if (i + 1 < split.reads.size() || !split.acknowledged) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const size_t sent = Sim_received(0).size();
                EXPECT_TRUE(sent >= size_t(split.greetings) && sent <= first_block_sent)
                    << "after read " << i << ": " << sent << " bytes sent";
            }
        }
        if (!split.acknowledged) {
            EXPECT_EQ(first_block_sent, Sim_received(0).size()) << "the first block waits for its 'K'";
            ASSERT_TRUE(read_by_host("K"));
        }
        ASSERT_TRUE(Sent(first_block_sent + Block_frame_size)) << "the block's own 'K' sends the next";
        EXPECT_EQ(Block_retries, transfer.View().retries_left) << "the next block not repeated";
        EXPECT_EQ(split.greetings, Split_sent(Sim_received(0)).greetings);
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
