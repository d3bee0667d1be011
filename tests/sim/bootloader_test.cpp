// The resident bootloader, spoken to byte by byte.
#include "sim_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// The writable bytes, 509 blocks of 64. Addresses from 0x7F40 up belong to the bootloader and are
// refused.
constexpr size_t Memory = 0x7F40;

Bytes Flash(int device)
{
    Bytes m(Memory);
    EXPECT_EQ(ravik_sim_flash(device, m.data(), m.size()), Memory);
    return m;
}

// A missing file gives empty Bytes, which then fails the comparison in the caller.
Bytes Read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(SimBootloader, WholeImageByteByByte)
{
    const std::string dir = Scratch_dir();
    Fresh_world({{"RAVIK_SIM_FLASH", dir}});
    FT_HANDLE h = Open(0);
    EXPECT_EQ(Flash(0), Bytes(Memory, 0xFF)) << "memory starts erased";

    Bytes image(Memory);
    // A fixed seed gives the same image in every run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (uint8_t& b : image) {
        seed = seed * 1103515245 + 12345;
        b = uint8_t(seed >> 16); // AC, AD, AE, C1 all occur: inside a block they are data
    }
    // The greeting opens the session and is answered by 'C' and 'K'; each accepted block is
    // answered by a single 'K'.
    Send(h, {0xC1});
    ASSERT_EQ(Received(h), (Bytes {'C', 'K'}));
    for (uint32_t address = 0; address < Memory; address += 64) {
        const Bytes block =
            Block(uint16_t(address), Bytes(image.begin() + address, image.begin() + address + 64));
        for (size_t i = 0; i < block.size(); ++i) {
            Send(h, {block[i]});
            // Until the last byte has arrived there must be no answer. The last byte is left out
            // of this check because its 'K' is read below.
            if (i + 1 < block.size()) {
                ASSERT_EQ(Waiting(h), 0u) << "answered a partial block at " << address;
            }
        }
        ASSERT_EQ(Received(h), Bytes {'K'}) << "block at " << address;
    }
    EXPECT_EQ(Flash(0), image);
    EXPECT_FALSE(std::filesystem::exists(dir + "/flash-0.bin")) << "written at close";
    ASSERT_EQ(FT_Close(h), FT_OK);
    EXPECT_EQ(Read_file(dir + "/flash-0.bin"), image);
}

TEST(SimBootloader, BlocksAreCheckedBeforeAnythingIsWritten)
{
    const Bytes sixty_four(64, 0x11);
    Bytes bad_sum = Block(0x0100, {1, 2, 3});
    // The last byte of a block is its checksum, so one flipped bit spoils the sum and leaves the
    // data intact.
    bad_sum.back() ^= 1;
    Bytes wrong_kind = Block(0x0100, {1, 2, 3});
    wrong_kind[0] = 0x01;
    // Lowering the checksum balances the changed first byte, so this block can be refused only for
    // its kind.
    wrong_kind.back() = uint8_t(wrong_kind.back() - 1); // sum still 0
    struct Row {
        const char* name;
        Bytes block;
        bool accepted;
        uint32_t address;
        size_t length;
    };
    // The edge is at 0x7F40: 64 bytes at 0x7F00 end exactly there and are accepted, while at
    // 0x7F01 they would reach one byte further and nothing at all is written.
    const Row rows[] = {
        {"short block", Block(0x0100, {1, 2, 3}), true, 0x0100, 3},
        {"last block", Block(0x7F00, sixty_four), true, 0x7F00, 64},
        {"last byte", Block(0x7F3F, {0x22}), true, 0x7F3F, 1},
        {"bad checksum", bad_sum, false, 0x0100, 3},
        {"not a data block", wrong_kind, false, 0x0100, 3},
        {"reaches the bootloader", Block(0x7F01, sixty_four), false, 0x7F01, 63},
        {"inside the bootloader", Block(0x7F40, {0x22}), false, 0, 0},
        {"no data", Block(0x0100, {}), false, 0, 0},
        {"65 bytes", Block(0x0100, Bytes(65, 0x33)), false, 0x0100, 65},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Erases the memory for each row, so the expected contents start from 0xFF again.
        Fresh_world();
        FT_HANDLE h = Open(0);
        Send(h, {0xC1});
        ASSERT_EQ(Received(h), (Bytes {'C', 'K'}));
        Send(h, row.block);
        const Bytes reply = Received(h);
        ASSERT_EQ(reply.size(), 1u);
        Bytes expected(Memory, 0xFF);
        if (row.accepted) {
            EXPECT_EQ(reply[0], 'K');
            // The data lies between four header bytes and the checksum. For the short block, 1, 2,
            // 3 land at 0x0100 to 0x0102.
            std::copy(row.block.begin() + 4, row.block.end() - 1, expected.begin() + row.address);
        } else {
            EXPECT_NE(reply[0], 'K');
        }
        // Compares the whole memory, which also catches a refused block that was written in part
        // or bytes that went elsewhere.
        EXPECT_EQ(Flash(0), expected);
        Send(h, Block(0x0000, {0x44}));
        EXPECT_EQ(Received(h), Bytes {'K'}) << "the next block is judged on its own";
    }
}

TEST(SimBootloader, NeedsTheGreetingAndAnswersEveryRepeat)
{
    Fresh_world();
    FT_HANDLE h = Open(0);
    // A well-formed block sent before the greeting gets neither an answer nor a write.
    Send(h, Block(0x0000, {1, 2, 3}));
    EXPECT_EQ(Waiting(h), 0u) << "no session yet";
    EXPECT_EQ(Flash(0), Bytes(Memory, 0xFF));
    Send(h, {0xC1, 0xC1, 0xC1});
    EXPECT_EQ(Received(h), (Bytes {'C', 'K', 'C', 'K', 'C', 'K'}));
}

TEST(SimBootloader, SessionSurvivesCloseAndReopenInMidBlock)
{
    const std::string dir = Scratch_dir();
    Fresh_world({{"RAVIK_SIM_FLASH", dir}});
    FT_HANDLE h = Open(0);
    ASSERT_EQ(FT_Close(h), FT_OK);
    EXPECT_FALSE(std::filesystem::exists(dir + "/flash-0.bin")) << "no blocks received yet";
    h = Open(0);
    Send(h, {0xC1});
    // Takes the greeting's answer, so that the later read holds the block's 'K' alone.
    Received(h);
    const Bytes block = Block(0x0040, {9, 8, 7, 6});
    // The first four bytes are just the header, so the port closes before any data has arrived.
    Send(h, Bytes(block.begin(), block.begin() + 4));
    // Changing the modem lines must not reset the session either.
    FT_SetDtr(h);
    FT_SetRts(h);
    ASSERT_EQ(FT_Close(h), FT_OK);
    h = Open(0);
    // No new greeting is sent: the rest must complete the block begun before the close.
    Send(h, Bytes(block.begin() + 4, block.end()));
    EXPECT_EQ(Received(h), Bytes {'K'});
    ASSERT_EQ(FT_Close(h), FT_OK);
    const Bytes file = Read_file(dir + "/flash-0.bin");
    ASSERT_EQ(file.size(), Memory);
    EXPECT_EQ(Bytes(file.begin() + 0x40, file.begin() + 0x44), (Bytes {9, 8, 7, 6}));
}

// A host stopped in mid-block never sends the rest: after a pause the
// bootloader takes the next session's greeting as a greeting, not as data.
TEST(SimBootloader, ABlockCutShortIsDroppedAfterAPause)
{
    Fresh_world({{"RAVIK_SIM_CLOCK", "held"}});
    FT_HANDLE h = Open(0);
    Send(h, {0xC1});
    ravik_sim_advance(20 * Ms_ns);
    ASSERT_EQ(Received(h), (Bytes {'C', 'K'}));
    const Bytes block = Block(0x0040, {9, 8, 7, 6});
    Send(h, Bytes(block.begin(), block.begin() + 4));
    ravik_sim_advance(99 * Ms_ns);
    Send(h, Bytes(block.begin() + 4, block.end()));
    ravik_sim_advance(20 * Ms_ns);
    EXPECT_EQ(Received(h), Bytes {'K'}) << "a shorter pause is part of the block";
    Send(h, Bytes(block.begin(), block.begin() + 4));
    ravik_sim_advance(100 * Ms_ns);
    Send(h, {0xC1});
    ravik_sim_advance(20 * Ms_ns);
    EXPECT_EQ(Received(h), (Bytes {'C', 'K'}));
    EXPECT_EQ(Flash(0)[0x40], 9);
}

TEST(SimBootloader, EachDeviceHasItsOwnMemory)
{
    const std::string dir = Scratch_dir();
    Fresh_world({{"RAVIK_SIM_DEVICES", "2"}, {"RAVIK_SIM_FLASH", dir}});
    FT_HANDLE h = Open(1);
    Send(h, {0xC1});
    Send(h, Block(0x0000, {0x5A}));
    // Both answers are read at once: 'C' and 'K' for the greeting, then 'K' for the block.
    EXPECT_EQ(Received(h), (Bytes {'C', 'K', 'K'}));
    FT_Close(h);
    EXPECT_EQ(Flash(0), Bytes(Memory, 0xFF));
    EXPECT_EQ(Flash(1)[0], 0x5A);
    EXPECT_TRUE(std::filesystem::exists(dir + "/flash-1.bin"));
    // Device 0 received no block, so it leaves no file.
    EXPECT_FALSE(std::filesystem::exists(dir + "/flash-0.bin"));
}

} // namespace
