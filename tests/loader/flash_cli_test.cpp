// The ravik-flash program as a user runs it: arguments, messages, exit
// statuses, one row per case, against the simulated interface.
#include "loader_world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Cli_case {
    const char* name;
    std::string env; // VAR=value ... for the run
    std::string args;
    int status;
    const char* says; // expected in stdout + stderr
};

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LoaderFlashCli, Runs)
{
    const std::string dir = testing::TempDir() + "ravik-cli-" + std::to_string(getpid());
    ASSERT_EQ(0, std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()));
    const std::string sample = Source_path("samples/ravik-demo.hex");
    const std::string bad = dir + "/bad.hex";
    std::ofstream(bad) << ":040000001122334452\r\n:0400100011223344FF\r\n"; // line 2's checksum is 42
    const std::string sim = "LD_LIBRARY_PATH=" + Build_path("sim") + " RAVIK_SIM_FLASH=" + dir;
    const std::string large = dir + "/large.hex";
    std::filesystem::copy_file(sample, large);
    std::filesystem::resize_file(large, 16 * 1024 * 1024 + 1); // sparse
    const std::string fifo = dir + "/fifo.hex";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

    const Cli_case cases[] = {
        {"help", "", "--help", 0, "usage: ravik-flash"},
        {"help_lists_the_options", "", "-h", 0, "--driver PATH "},
        {"help_gives_the_size_bound", "", "--help", 0, "regular file of at most 16 MiB"},
        {"file_over_16_mib", sim, large, 2, "large.hex is larger than 16 MiB: not a firmware file"},
        {"only_whole_names_match", "", "--dev 1 " + sample, 64, "unknown option '--dev'"},
        {"flag_takes_no_value", "", "--no-jump=1 " + sample, 64, "takes no value"},
        {"device_needs_a_value", "", sample + " --device", 64, "needs a value"},
        {"values_after_equals", sim + " RAVIK_SIM_DEVICES=2",
            "--driver=" + Build_path("sim/libftd2xx.so") + " --device=1 " + sample, 0, "interface 1 ("},
        {"no_file", "", "", 64, "no file given"},
        {"unknown_option", "", "--fast " + sample, 64, "unknown option"},
        {"bad_device_number", "", "--device x " + sample, 64, "--device needs a number"},
        {"two_files", "", sample + " " + sample, 64, "only one file"},
        {"unreadable_file", sim, dir + "/missing.hex", 2, "cannot read"},
        {"fifo_without_writer", sim, fifo, 2, "not a regular file (a FIFO)"},
        {"endless_device", sim, "/dev/zero", 2,
            "cannot read /dev/zero: not a regular file (a character device)"},
        {"directory", sim, "--info " + dir, 2, "not a regular file (a directory)"},
        {"not_intel_hex", sim, bad, 2, "not valid Intel HEX: line 2: checksum mismatch"},
        {"info", "", "--info " + sample, 0, "0x0200-0x02FF"},
        {"info_skipped", "", "--info " + sample, 0, "2 skipped outside 0x0000-0x7F3F"},
        {"no_driver", "LD_LIBRARY_PATH=/nonexistent", sample, 3, "cannot load the driver library"},
        {"other_driver_missing", sim, "--driver /nonexistent/libftd2xx.so " + sample, 3,
            "/nonexistent/libftd2xx.so"},
        {"no_device", sim + " RAVIK_SIM_DEVICES=0", sample, 3, "no interface attached"},
        {"open_fails", sim + " RAVIK_SIM_FAULT=fail=FT_SetBaudRate", sample, 3, "cannot open interface 0"},
        {"silent", sim + " RAVIK_SIM_FAULT=silent", sample, 1, "bootloader did not answer the greeting"},
        {"done", sim, sample, 0, "Done: 509 blocks (32576 bytes) written in"},
        {"done_with_driver_path", "", "--driver " + Build_path("sim/libftd2xx.so") + " --no-jump " + sample,
            0, "without the bootloader jump"},
    };
    const std::string program = Build_path("bin/ravik-flash");
    const std::string output = dir + "/output.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bounded: a program that hangs fails its row.
        const std::string command =
            "timeout 60 env " + c.env + " " + program + " " + c.args + " >" + output + " 2>&1 </dev/null";
        const int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << command;
        const std::string said = Slurp(output);
        EXPECT_EQ(c.status, WEXITSTATUS(raw)) << command << "\n" << said;
        EXPECT_NE(std::string::npos, said.find(c.says)) << said;
        EXPECT_EQ(std::string::npos, said.find('\r')) << "no progress bar when not on a terminal";
    }
    // The "done" run left the device's memory behind.
    const auto flashed = Slurp(dir + "/flash-0.bin");
    const auto image = Expected_image(sample, true);
    EXPECT_EQ(std::string(image.begin(), image.end()), flashed);
    std::system(("rm -rf " + dir).c_str());
}

} // namespace
