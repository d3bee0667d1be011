// End to end: the flasher's own code (in-process, with a test ticker) against
// the simulated interface, checked on what the device received and stored.
#include "transfer.h"
#include "loader_world.h"
#include "hex_lines.h"
#include "ravik_sim.h"
#include "ravik_flash.h"
#include "loader_signals.h"
#include "sim_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#if defined(_WIN32)
#include <windows.h>
#endif
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ravik::loader;
using namespace ravik::tools;

namespace {

// Runs the flasher inside the test process and compares what it reports with what the simulated
// interface received and stored. A test sets up the simulation, calls Flash with a command line,
// then checks the returned status and output against the simulator's memory, lines and received
// bytes. Split_sent cuts those bytes into frames, and Expect_blocks holds the frames against the
// expected image. The simulator is reached by interface index alone, so a second flash without a
// new setup meets the interface as the first one left it. Tests that disturb a running flash do so
// from a second thread that watches the frame count; an atomic flag, set before the join, ends its
// wait when the flash is over first.
struct Run_result {
    int status;
    std::string out;
    std::string err;
};

// Takes over the stream: it is closed here, which also deletes a file made by tmpfile, so the
// caller must not use it again.
std::string Read_all(std::FILE* f)
{
    std::string s;
    // The flasher left the position at the end of its output; C also requires a reposition between
    // writing to a stream and reading from it.
    std::rewind(f);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) s.append(buffer, n);
    std::fclose(f);
    return s;
}

// Calls Flash_main as a shell would, with the program name put in front of the arguments. The
// defaults suit a plain flash: no tick function, no signal handling and a start delay of 10 ms.
Run_result Flash(std::vector<std::string> args, int (*ticks)(const Transfer_progress&) = nullptr,
    bool catch_signals = false, std::chrono::milliseconds start_delay = std::chrono::milliseconds(10))
{
    args.insert(args.begin(), "ravik-flash");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not grow or change from here until
    // Flash_main has returned.
    for (auto& a : args) argv.push_back(a.data());
    Flash_env env;
    env.out = std::tmpfile();
    env.err = std::tmpfile();
    env.start_delay = start_delay;
    env.ticks_per_period = ticks;
    env.catch_signals = catch_signals;
    const int status = Flash_main(static_cast<int>(argv.size()), argv.data(), env);
    // The streams are read only after Flash_main has returned, so the texts hold the complete
    // output.
    return {status, Read_all(env.out), Read_all(env.err)};
}

// A file in the test's temporary directory, removed with the object; named
// after the process, since both Windows builds share one temporary directory.
struct Temp_file {
    std::string path;

    // The process id in the name keeps two test processes from overwriting or removing each
    // other's file.
    Temp_file(const char* name, const std::string& text)
        : path(testing::TempDir() + std::to_string(getpid()) + "-" + name)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a flasher opens it. Binary mode keeps line ends as given on Windows too.
        std::ofstream(path, std::ios::binary) << text;
    }
    ~Temp_file() { std::remove(path.c_str()); }
};

// Adds the bytes modulo 256. Over a whole frame, checksum included, the result must be 0: the
// checksum is the two's complement of the sum of the bytes before it.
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
    // A failed ASSERT leaves only this function; the calling test goes on with its own checks.
    ASSERT_GE(sent.greetings, 1);
    ASSERT_EQ(0u, sent.leftover);
    int32_t next = 0;
    for (size_t i = 0; i < sent.frames.size(); ++i) {
        const auto& f = sent.frames[i];
        // The address is sent high byte first: bytes 0x01 0x40 give 0x0140, or 320, the start of
        // the sixth block of 64 bytes.
        const int32_t address = f[1] << 8 | f[2];
        // Only a frame identical to the one just before it passes as a repeat. One with the same
        // address but other bytes, or a repeat that comes later, fails the address check below.
        if (i > 0 && f == sent.frames[i - 1]) continue;
        ASSERT_EQ(next, address) << "frame " << i;
        ASSERT_EQ(0x00, f[0]);
        ASSERT_EQ(Block_size, f[3]);
        ASSERT_TRUE(std::equal(f.begin() + 4, f.begin() + 4 + Block_size, image.begin() + address))
            << address;
        ASSERT_EQ(0, Sum(f)) << "checksum of the block at " << address;
        next += Block_size;
    }
    // Catches a transfer that stopped early, whose frames were each correct: 509 blocks of 64
    // bytes must end at 32576.
    EXPECT_EQ(Image_window, next);
}

struct Image_case {
    const char* name;
    std::string file;
    bool jump;
    // A checksum is 0 to 255, so -1 can stand for one that is not checked.
    int first_checksum; // checked when >= 0
    int last_checksum;
};

TEST(LoaderFlash, WritesTheImage)
{
    // The end-of-file record alone makes a valid file without data, which leaves the image at
    // 0xFF. The first block then sums to 0x40 + 64 * 0xFF = 0x4000, hence checksum 0x00. The last
    // one, at 0x7F00, sums to 0x7F + 0x40 + 0x3FC0 = 0x407F, hence 0x81.
    const Temp_file empty_file("ravik-empty.hex", Eof_record + "\n");
    const std::string& empty = empty_file.path;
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
        // The option goes in front of the file name; Flash then puts the program name before both.
        if (!c.jump) args.insert(args.begin(), "--no-jump");
        const Run_result r = Flash(args);
        ASSERT_EQ(Flash_done, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("Done: 509 blocks")) << r.out;

        const auto image = Expected_image(c.file, c.jump);
        EXPECT_EQ(image, Sim_memory(0));
        const Sent_stream sent = Split_sent(Sim_received(0));
        Expect_blocks(sent, image);
        const auto& first = sent.frames.front();
        // The header of the first block: a zero byte, address 0 in two bytes, and the length 0x40.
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
    // The first greeting and its retries, and nothing after them: no block may go out before the
    // device has answered.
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
    // Expect_blocks skips repeats, so without this count the test would also pass if no
    // acknowledgement had been lost.
    EXPECT_GT(sent.frames.size(), static_cast<size_t>(Block_count)) << "some blocks were repeated";
}

TEST(LoaderFlash, UnpluggedMidTransfer)
{
    Sim_setup(1);
    std::atomic<bool> finished {false};
    std::thread unplugger([&] {
        // About a quarter of the image on its way.
        Eventually(
            [&] { return finished || Split_sent(Sim_received(0)).frames.size() >= 0x2000 / Block_size; });
        // Reached also when the flash ended before enough frames were seen; the status check below
        // then reports it.
        ravik_sim_unplug(0);
    });
    const Run_result r = Flash({Source_path("samples/ravik-demo.hex")}, Fast_block_ticks);
    // Must come before the join: if the flash ended early, the frame count stops rising and only
    // this flag ends the wait.
    finished = true;
    unplugger.join();
    EXPECT_EQ(Flash_no_answer, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the interface was disconnected")) << r.err;
    // Shows that the unplug struck before the last block had been counted.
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

    // With two interfaces the indexes are 0 and 1, so 2 is the first that is missing.
    const Run_result missing = Flash({"--device", "2", file});
    EXPECT_EQ(Flash_device_problem, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("no interface 2; listed: 0 (")) << missing.err;
}

// Interfaces named by index, serial number or description, or all of them,
// each flashed on its own transfer at once.
TEST(LoaderFlash, SeveralInterfacesAtOnce)
{
    const std::string file = Source_path("samples/ravik-demo.hex");
    const auto image = Expected_image(file, true);
    // What the memory of an interface holds when no flash has written to it.
    const std::vector<uint8_t> untouched(Image_window, 0xFF);
    struct Row {
        const char* name;
        std::vector<std::string> devices;
        std::vector<int> flashed; // of 4
        const char* says;
    };
    // Serial numbers end in a letter that follows the index, A for 0 and B for 1, so the second
    // row means interfaces 1 and 3. A single interface gets the shorter closing message, without a
    // count of interfaces.
    const Row rows[] = {
        {"all", {"--device", "all"}, {0, 1, 2, 3}, "Done: 4 interfaces, 509 blocks (32576 bytes) each"},
        {"by_serial_and_description", {"--device", "serial:RVK0000B", "--device", "RAVIK USB-CAN D"}, {1, 3},
            "Done: 2 interfaces"},
        {"by_index", {"--device", "index:2"}, {2}, "Done: 509 blocks"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sim_setup(4);
        std::vector<std::string> args = row.devices;
        args.push_back(file);
        const Run_result r = Flash(args);
        ASSERT_EQ(Flash_done, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(row.says)) << r.out;
        // Looks at the interfaces that were not named as well, so a flash that went to the wrong
        // one shows.
        for (int i = 0; i < 4; ++i) {
            const bool flashed = std::find(row.flashed.begin(), row.flashed.end(), i) != row.flashed.end();
            EXPECT_EQ(flashed ? image : untouched, Sim_memory(i)) << "interface " << i;
            EXPECT_EQ(0, ravik_sim_is_open(i));
            EXPECT_EQ(0, ravik_sim_lines(i));
        }
    }

    // One interface unplugged mid-transfer: the others are done, the status is the worst.
    Sim_setup(3);
    std::atomic<bool> finished {false};
    std::thread unplugger([&] {
        // 100 of 509 frames are about a fifth of the image, which leaves time to unplug before the
        // end.
        Eventually([&] { return finished || Split_sent(Sim_received(1)).frames.size() >= 100; });
        ravik_sim_unplug(1);
    });
    const Run_result r = Flash({"--device", "all", file}, Fast_block_ticks);
    finished = true;
    unplugger.join();
    EXPECT_EQ(Flash_no_answer, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("ravik-flash: interface 1 (RVK0000B): the interface was disconnected"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("1 of 3 interfaces failed: interface 1 (RVK0000B) disconnected"))
        << r.err;
    EXPECT_EQ(image, Sim_memory(0));
    EXPECT_EQ(image, Sim_memory(2));

    Sim_setup(2);
    // An index and a serial number that lead to the same interface are refused, even though the
    // two names differ.
    const Run_result twice = Flash({"--device", "1", "--device", "serial:RVK0000B", file});
    EXPECT_EQ(Flash_device_problem, twice.status);
    EXPECT_NE(std::string::npos, twice.err.find("interface 1 is named twice")) << twice.err;
}

// --progress=json: a line per step whose block count changed, then the result.
TEST(LoaderFlash, ProgressAsJson)
{
    Sim_setup(1);
    const Run_result r = Flash({"--progress=json", Source_path("samples/ravik-demo.hex")});
    ASSERT_EQ(Flash_done, r.status) << r.err;
    std::vector<std::string> lines;
    // Takes only text that ends in a newline: "a\nb" gives just "a". The check of the last line
    // therefore also requires the result line to be terminated.
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ("{\"result\":\"done\",\"exit\":0}", lines.back());
    int32_t last_block = -1;
    // Leaves out the last line, which is the result and has another form.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        int device = -1, block = -1, of = -1;
        long long elapsed = -1;
        // Room for the 31 characters the scan accepts and the terminating zero.
        char serial[32] = "";
        ASSERT_EQ(5, std::sscanf(lines[i].c_str(),
                         "{\"device\":%d,\"serial\":\"%31[^\"]\",\"block\":%d,\"of\":%d,\"elapsed_ms\":%lld}",
                         &device, serial, &block, &of, &elapsed))
            << lines[i];
        EXPECT_EQ(0, device);
        EXPECT_STREQ("RVK0000A", serial);
        EXPECT_EQ(509, of);
        // Strictly rising from -1, so a first line with block 0 is allowed but a repeated count is
        // not.
        EXPECT_GT(block, last_block) << lines[i];
        EXPECT_GE(elapsed, 10) << "the start delay counts";
        last_block = block;
    }
    EXPECT_EQ(509, last_block);

    Sim_setup(1, "silent");
    const Run_result silent = Flash({"--progress=json", Source_path("samples/ravik-demo.hex")});
    EXPECT_EQ(Flash_no_answer, silent.status);
    // The leading newline requires at least one line of progress before the result.
    EXPECT_NE(std::string::npos, silent.out.find("\n{\"result\":\"no_answer\",\"exit\":1}\n")) << silent.out;
    const Run_result bad = Flash({"--progress=json", Source_path("tests/loader/fixtures/cut.hex")});
    EXPECT_EQ(Flash_bad_file, bad.status);
    // The whole output is the result line: the file is refused before any progress is reported.
    // The interface is still silent, yet the status names the file and not a missing answer.
    EXPECT_EQ("{\"result\":\"bad_file\",\"exit\":2}\n", bad.out);
}

// A stop signal at a given block: the flash ends as the window's close ends
// it (lines cleared, device closed), says how far it got, exits 128 + the
// signal; the same simulated interface then takes a whole new flash.
TEST(LoaderFlash, StopSignalsEndTheTransferCleanly)
{
    struct Row {
        int signal; // Windows: the console event
        int32_t block;
        int status;
    };
#if defined(_WIN32)
    // Ctrl-C, as the console hands it to its processes. Only a program with a
    // console gets it: the suite runs this case once more on a terminal
    // (windows_console_stop), where Wine gives it one.
    if (!GetConsoleWindow()) {
        // Where a console is promised through the environment, its absence is a failure, so that
        // run cannot pass by skipping.
        if (std::getenv("RAVIK_TEST_CONSOLE")) FAIL() << "no console";
        GTEST_SKIP() << "no console: run on a terminal (windows_console_stop)";
    }
    // The blocks are the first, the middle and the last but one of 509, where a single block
    // remains. Ctrl-C gives the status of SIGINT, 128 + 2.
    const Row rows[] = {{CTRL_C_EVENT, 1, 130}, {CTRL_C_EVENT, 254, 130}, {CTRL_C_EVENT, 508, 130}};
    // Group 0 addresses the processes that share this console, this one included.
    auto stop = [](int event) { return GenerateConsoleCtrlEvent(DWORD(event), 0) != 0; };
#else
    // The statuses are 128 plus the signal's number: 2 for SIGINT, 15 for SIGTERM, 1 for SIGHUP.
    const Row rows[] = {{SIGINT, 1, 130}, {SIGTERM, 254, 143}, {SIGHUP, 508, 129}};
    auto stop = [](int signal) { return kill(getpid(), signal) == 0; };
#endif
    const std::string file = Source_path("samples/ravik-demo.hex");
    const auto image = Expected_image(file, true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        test_support::Test_session().Start({{"RAVIK_SIM_BAUD", "100000"}});
        std::atomic<bool> finished {false};
        std::thread signaller([&] {
            while (!finished && Split_sent(Sim_received(0)).frames.size() < size_t(row.block))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Once the flash is over, a signal could find no handler and end the test program
            // itself.
            if (!finished) {
                EXPECT_TRUE(stop(row.signal));
            }
        });
        // Signal handling is switched on here; without it the signal would take its default action
        // and kill the tests.
        const Run_result r = Flash({file}, nullptr, true);
        finished = true;
        signaller.join();
        EXPECT_EQ(row.status, r.status) << r.err;
        const size_t sent = Split_sent(Sim_received(0)).frames.size();
        // The transfer runs on between the count and the signal, so more frames than the row names
        // may have gone out.
        EXPECT_LE(size_t(row.block), sent);
        // The number reported must equal the whole frames the device received, not merely come
        // close.
        EXPECT_NE(std::string::npos,
            r.err.find("ravik-flash: interrupted after " + std::to_string(sent) + " of 509 blocks"))
            << r.err;
        EXPECT_EQ(0, ravik_sim_lines(0));
        EXPECT_EQ(0, ravik_sim_is_open(0));

        // No new setup in between: this flash must succeed on the interface just as the
        // interrupted one left it.
        const Run_result again = Flash({file});
        ASSERT_EQ(Flash_done, again.status) << again.err;
        EXPECT_EQ(image, Sim_memory(0));
    }
}

#if !defined(_WIN32)
// A second signal while the stop is under way ends the program at once,
// with the first one's status, even when the stop never ends.
TEST(LoaderFlashDeathTest, ASecondSignalEndsAtOnce)
{
    // This style starts the test program afresh for the child instead of only forking it, which
    // suits code that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> stopping {false};
            ravik::loader::Stop_signals signals([&](int) {
                // Tells the main flow that the first stop is under way; a second signal sent
                // sooner could arrive before it.
                stopping = true;
                // Since this never returns, the program can end only through the second signal.
                // The expected 143 is 128 + 15, the status of the first signal, SIGTERM, and not
                // the 130 of SIGINT.
                for (;;) pause(); // a stop that hangs
            });
            kill(getpid(), SIGTERM);
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kill(getpid(), SIGINT);
            for (;;) pause();
        },
        testing::ExitedWithCode(143), "");
}
#endif

// An unplug during the start delay ends the flash then, not when the delay ends.
TEST(LoaderFlash, UnpluggedDuringTheStartDelay)
{
    Sim_setup(1, "unplug=0.2");
    const auto began = std::chrono::steady_clock::now();
    // The delay equals the time limit below, so a flash that waited it out would take at least 30
    // seconds and fail that check.
    const Run_result r = Flash({Source_path("samples/ravik-demo.hex")}, nullptr, false, std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(Flash_no_answer, r.status);
    EXPECT_NE(std::string::npos, r.err.find("the interface was disconnected after 0 of 509 blocks")) << r.err;
    EXPECT_TRUE(Sim_received(0).empty()) << "no greeting to an interface that is gone";
}

} // namespace
