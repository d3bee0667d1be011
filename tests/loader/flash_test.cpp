// End to end: the flasher's own code (in-process, with a test ticker) against
// the simulated interface, checked on what the device received and stored.
#include "transfer.h"
#include "loader_world.h"
#include "hex_lines.h"
#include "ravik_sim.h"
#include "ravik_flash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ravik::loader;
using namespace ravik::tools;

namespace {

struct Run_result {
    int status;
    std::string out;
    std::string err;
};

// Takes over the stream: it is closed here and must not be used again. The rewind is needed
// because the position stands at the end after writing.
std::string Read_all(std::FILE* f)
{
    std::string s;
    std::rewind(f);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) s.append(buffer, n);
    std::fclose(f);
    return s;
}

// Runs Flash_main in this process, with temporary files in place of stdout and stderr, and returns
// what went into them. Callers pass the arguments without the program name.
Run_result Flash(std::vector<std::string> args, int (*ticks)(const Transfer_progress&) = nullptr)
{
    args.insert(args.begin(), "ravik-flash");
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change from here until
    // Flash_main returns.
    for (auto& a : args) argv.push_back(a.data());
    Flash_env env;
    env.out = std::tmpfile();
    env.err = std::tmpfile();
    // Kept short so that each run does not wait long before it starts.
    env.start_delay = std::chrono::milliseconds(10);
    env.ticks_per_period = ticks;
    const int status = Flash_main(static_cast<int>(argv.size()), argv.data(), env);
    return {status, Read_all(env.out), Read_all(env.err)};
}

// A file in the test's temporary directory, removed with the object; named
// after the process, since both Windows builds share one temporary directory.
struct Temp_file {
    std::string path;

    Temp_file(const char* name, const std::string& text)
        : path(testing::TempDir() + std::to_string(getpid()) + "-" + name)
    {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the constructor returns.
        std::ofstream(path, std::ios::binary) << text;
    }
    ~Temp_file() { std::remove(path.c_str()); }
};

// Adds modulo 256. A frame that includes its checksum gives 0.
uint8_t Sum(const std::vector<uint8_t>& frame)
{
    uint8_t s = 0;
    for (uint8_t b : frame) s = static_cast<uint8_t>(s + b);
    return s;
}

// Every block in ascending order, each frame exactly its image bytes; repeats
// of a block (after a lost acknowledgement) are the same frame again.
void Expect_blocks(const Sent_stream& sent, const std::vector<uint8_t>& image)
{
    ASSERT_GE(sent.greetings, 1);
    ASSERT_EQ(0u, sent.leftover);
    int32_t next = 0;
    for (size_t i = 0; i < sent.frames.size(); ++i) {
        const auto& f = sent.frames[i];
        // The frame is 0x00, address high, address low, block size, data, checksum; 7F 00 gives
        // 0x7F00, the last block.
        const int32_t address = f[1] << 8 | f[2];
        // A frame carries its address, so two different blocks never compare equal and this cannot
        // hide a missing one. The expected address stays where it is.
        if (i > 0 && f == sent.frames[i - 1]) continue;
        ASSERT_EQ(next, address) << "frame " << i;
        ASSERT_EQ(0x00, f[0]);
        ASSERT_EQ(Block_size, f[3]);
        ASSERT_TRUE(std::equal(f.begin() + 4, f.begin() + 4 + Block_size, image.begin() + address))
            << address;
        ASSERT_EQ(0, Sum(f)) << "checksum of the block at " << address;
        next += Block_size;
    }
    // Reached only if no block is missing at the end: 509 blocks of 64 bytes make 32576.
    EXPECT_EQ(Image_window, next);
}

struct Image_case {
    const char* name;
    std::string file;
    bool jump;
    int first_checksum; // checked when >= 0
    int last_checksum;
};

TEST(LoaderFlash, WritesTheImage)
{
    const Temp_file empty_file("ravik-empty.hex", Eof_record + "\n");
    const std::string& empty = empty_file.path;
    // For the empty image the first block is 00 00 00 40 and 64 bytes of FF: 40 + C0 is 100, so
    // the checksum is 00. The last block starts 00 7F 00 40, adds up to 17F and needs 81. The jump
    // changes the first block's bytes, hence 3E.
    const Image_case cases[] = {
        {"sample_with_jump", Source_path("samples/ravik-demo.hex"), true, -1, 0x81},
        {"sample_without_jump", Source_path("samples/ravik-demo.hex"), false, -1, 0x81},
        {"empty_image", empty, false, 0x00, 0x81},
        {"empty_image_with_jump", empty, true, 0x3E, 0x81},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim_setup(1);
        std::vector<std::string> args = {c.file};
        if (!c.jump) args.insert(args.begin(), "--no-jump");
        const Run_result r = Flash(args);
        ASSERT_EQ(Flash_done, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("Done: 509 blocks")) << r.out;

        const auto image = Expected_image(c.file, c.jump);
        // Checks what the device stored; the split stream below checks what went over the wire, in
        // which order and how often.
        EXPECT_EQ(image, Sim_memory(0));
        const Sent_stream sent = Split_sent(Sim_received(0));
        Expect_blocks(sent, image);
        const auto& first = sent.frames.front();
        EXPECT_EQ((std::vector<uint8_t> {0x00, 0x00, 0x00, 0x40}),
            std::vector<uint8_t>(first.begin(), first.begin() + 4));
        if (c.first_checksum >= 0) { EXPECT_EQ(c.first_checksum, first.back()); }
        EXPECT_EQ(c.last_checksum, sent.frames.back().back());
        EXPECT_EQ(0, ravik_sim_lines(0)) << "lines cleared at the end";
        EXPECT_EQ(0, ravik_sim_is_open(0)) << "device closed at the end";
    }
}

TEST(LoaderFlash, SilentDevice)
{
    Sim_setup(1, "silent");
    const Run_result r = Flash({Source_path("samples/ravik-demo.hex")});
    EXPECT_EQ(Flash_no_answer, r.status);
    EXPECT_NE(std::string::npos, r.err.find("no answer")) << r.err;
    const auto received = Sim_received(0);
    // The first greeting and its repeats, and nothing else: no block may be sent before the device
    // answers.
    EXPECT_EQ(std::vector<uint8_t>(1 + Greeting_retries, Greeting), received);
    EXPECT_EQ(0, ravik_sim_lines(0));
    EXPECT_EQ(0, ravik_sim_is_open(0));
}

TEST(LoaderFlash, LostAcknowledgements)
{
    Sim_setup(1, "drop=7");
    const std::string file = Source_path("samples/ravik-demo.hex");
    const Run_result r = Flash({file}, Fast_block_ticks);
    ASSERT_EQ(Flash_done, r.status) << r.err;
    const auto image = Expected_image(file, true);
    EXPECT_EQ(image, Sim_memory(0));
    const Sent_stream sent = Split_sent(Sim_received(0));
    Expect_blocks(sent, image);
    // Without this the test would also pass if no acknowledgement had been lost.
    EXPECT_GT(sent.frames.size(), static_cast<size_t>(Block_count)) << "some blocks were repeated";
}

TEST(LoaderFlash, UnpluggedMidTransfer)
{
    Sim_setup(1);
    // Ends the thread's wait if the flasher returns early, so that join does not depend on a frame
    // count that is never reached.
    std::atomic<bool> finished {false};
    std::thread unplugger([&] {
        // About a quarter of the image on its way.
        Eventually(
            [&] { return finished || Split_sent(Sim_received(0)).frames.size() >= 0x2000 / Block_size; });
        ravik_sim_unplug(0);
    });
    const Run_result r = Flash({Source_path("samples/ravik-demo.hex")}, Fast_block_ticks);
    finished = true;
    unplugger.join();
    EXPECT_EQ(Flash_no_answer, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the interface was disconnected")) << r.err;
    // A count of 509 would mean that the unplugging came too late to interrupt the blocks.
    EXPECT_EQ(std::string::npos, r.err.find("after 509 of")) << r.err;
}

TEST(LoaderFlash, ChosenDevice)
{
    Sim_setup(2);
    const std::string file = Source_path("samples/ravik-demo.hex");
    const Run_result r = Flash({"--device", "1", file});
    ASSERT_EQ(Flash_done, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("interface 1 (")) << r.out;
    EXPECT_EQ(Expected_image(file, true), Sim_memory(1));
    EXPECT_TRUE(Sim_received(0).empty()) << "device 0 left alone";

    // Numbers start at 0, so with two interfaces 2 is the first that does not exist.
    const Run_result missing = Flash({"--device", "2", file});
    EXPECT_EQ(Flash_device_problem, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("no interface 2 (2 attached)")) << missing.err;
}

} // namespace
