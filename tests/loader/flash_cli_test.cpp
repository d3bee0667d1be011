// The ravik-flash program as a user runs it: arguments, messages, exit
// statuses, one row per case, against the simulated interface.
#include "hex_lines.h"
#include "hex_reader.h"
#include "loader_world.h"
#include "sim_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ravik::loader;

namespace {

// One run and what it must give. `env` and `args` are pasted unquoted into a shell command, so
// each splits at spaces. `says` may match anywhere in the output; two phrases of one command take
// two rows, as with the `--info` rows on the cut file.
struct Cli_case {
    const char* name;
    std::string env; // VAR=value ... for the run
    std::string args;
    // In these rows 64 goes with command-line errors, 2 with an unusable file, 3 with the driver
    // or interface, 1 with a failed transfer and 4 with a failed check after flashing.
    int status;
    const char* says; // expected in stdout + stderr
};

// Binary mode keeps every byte as written, which the '\r' check and the memory comparison rely on.
// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory of the test's own, removed with the object.
struct Scratch {
    // The process id keeps test programs running side by side apart. Within one process the path
    // is the same for each object, so only one Scratch may live at a time: a second would wipe the
    // first one's files.
    std::string path = testing::TempDir() + "ravik-cli-" + std::to_string(getpid());

    Scratch()
    {
        // Leftovers of a killed run that had the same process id would make the later `copy_file`
        // throw and `mkfifo` fail.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Scratch() { std::filesystem::remove_all(path); }
};

// `ravik-flash ARGS` as a user runs it: exit status and everything it said.
struct Said {
    // -1 when the command did not exit normally. A program stopped by `timeout` shows up as 124,
    // the status `timeout` itself exits with.
    int status;
    std::string text;
};
// `output` is overwritten by each call and read back before returning, so one path can serve many
// calls. The arguments reach the shell unquoted.
Said Flasher(const std::string& args, const std::string& output)
{
    const std::string command =
        Build_path("bin/ravik-flash") + " " + args + " >" + output + " 2>&1 </dev/null";
    const int raw = std::system(("timeout 60 " + command).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(output)};
}

TEST(LoaderFlashCli, Runs)
{
    const test_support::Sim_environment only_the_rows_settings;
    const Scratch scratch;
    const std::string& dir = scratch.path;
    const std::string sample = Source_path("samples/ravik-demo.hex");
    const std::string bad = dir + "/bad.hex";
    std::ofstream(bad) << ":040000001122334452\r\n:0400100011223344FF\r\n"; // line 2's checksum is 42
    // The prefix for rows that run on the simulator; rows append further settings after a space.
    // It puts the simulated memory in the scratch directory, where the end of the test reads it.
    const std::string sim = "LD_LIBRARY_PATH=" + Build_path("sim") + " RAVIK_SIM_FLASH=" + dir;
    const std::string large = dir + "/large.hex";
    std::filesystem::copy_file(sample, large);
    // One byte over the bound: 16777217 against 16777216. The start is still the sample's valid
    // text, so the size is what the refusal must rest on.
    std::filesystem::resize_file(large, 16 * 1024 * 1024 + 1); // sparse
    const std::string fifo = dir + "/fifo.hex";
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // until the row's timeout. The program has to look at the file's type first.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string cut = Source_path("tests/loader/fixtures/cut.hex"); // a partial copy of the sample
    const std::string newlines = dir + "/newlines.hex";
    // Lines without a single record: the file must be refused as incomplete, not accepted as an
    // empty image.
    std::ofstream(newlines) << std::string(100, '\n');

    // The rows run in order, and those with `sim` share one memory directory, so a row that writes
    // different contents after "done" would change what is compared below the loop. The block
    // count covers the whole loadable range: 509 blocks of 64 bytes are 32576, or 0x7F40, bytes,
    // from 0x0000 to 0x7F3F.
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
        {"device_by_an_unknown_description", sim, "--device x " + sample, 3,
            "no interface has description 'x'; listed: 0 (RAVIK USB-CAN A, serial RVK0000A)"},
        {"device_by_serial", sim + " RAVIK_SIM_DEVICES=2", "--device serial:RVK0000B " + sample, 0,
            "into interface 1 (RAVIK USB-CAN B)"},
        {"all_with_another_device", sim, "--device all --device 0 " + sample, 64, "no other --device with it"},
        {"progress_format", sim, "--progress=xml " + sample, 64, "--progress takes 'json' or 'text'"},
        {"check_passes", sim, "--check " + sample, 0,
            "Checked interface 0 (RVK0000A): the firmware answers version 0105"},
        {"check_silent_firmware", sim + " RAVIK_SIM_FAULT=silent=can", "--check " + sample, 4,
            "ravik-flash: flashed, but the firmware does not answer\n"},
        {"check_other_version", sim + " RAVIK_SIM_FAULT=version=0104", "--check " + sample, 4,
            "ravik-flash: flashed, but the firmware answers version 0104\n"},
        {"check_json", sim + " RAVIK_SIM_FAULT=version=0104", "--check --progress=json " + sample, 4,
            "\n{\"result\":\"check_failed\",\"exit\":4}\n"},
        {"two_files", "", sample + " " + sample, 64, "only one file"},
        {"unreadable_file", sim, dir + "/missing.hex", 2, "cannot read"},
        {"fifo_without_writer", sim, fifo, 2, "not a regular file (a FIFO)"},
        {"endless_device", sim, "/dev/zero", 2,
            "cannot read /dev/zero: not a regular file (a character device)"},
        {"directory", sim, "--info " + dir, 2, "not a regular file (a directory)"},
        {"not_intel_hex", sim, bad, 2, "not valid Intel HEX: line 2: checksum mismatch"},
        {"cut_file", sim, cut, 2, "cut.hex: no end-of-file record: the file is incomplete"},
        {"only_newlines", sim, newlines, 2, "newlines.hex: no end-of-file record: the file is incomplete"},
        {"info_on_a_cut_file", "", "--info " + cut, 2,
            "cut.hex: no end-of-file record: the file is incomplete"},
        {"info_describes_a_cut_file", "", "--info " + cut, 2, "21 lines read, no end-of-file record\n"},
        {"info", "", "--info " + sample, 0, "0x0200-0x02FF"},
        {"info_skipped", "", "--info " + sample, 0, "2 skipped outside 0x0000-0x7F3F"},
        {"no_driver", "LD_LIBRARY_PATH=/nonexistent", sample, 3, "cannot load the driver library"},
        {"other_driver_missing", sim, "--driver /nonexistent/libftd2xx.so " + sample, 3,
            "/nonexistent/libftd2xx.so"},
        {"no_device", sim + " RAVIK_SIM_DEVICES=0", sample, 3, "no interface attached"},
        {"open_fails", sim + " RAVIK_SIM_FAULT=fail=FT_SetBaudRate", sample, 3, "cannot open interface 0"},
        {"silent", sim + " RAVIK_SIM_FAULT=silent", sample, 1, "bootloader did not answer the greeting"},
        {"done", sim, sample, 0, "Done: 509 blocks (32576 bytes) written in"},
        // Unplugged about 0.3 s into the blocks (after the 1 s start delay), at the real wire's speed.
        {"unplugged_mid_transfer", sim + " RAVIK_SIM_BAUD=500000 RAVIK_SIM_FAULT=unplug=1.3", sample, 1,
            "the interface was disconnected after "},
        // Timed waits rounded up as on Windows' default timer: the same endings.
        {"done_with_a_coarse_timer", sim + " RAVIK_TIMER_GRANULARITY_US=15625", sample, 0,
            "Done: 509 blocks"},
        {"silent_with_a_coarse_timer", sim + " RAVIK_SIM_FAULT=silent RAVIK_TIMER_GRANULARITY_US=15625",
            sample, 1, "bootloader did not answer the greeting"},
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
        // WEXITSTATUS means something only after a normal exit. An expired `timeout` still exits
        // normally, with 124, and fails at the status comparison instead.
        ASSERT_TRUE(WIFEXITED(raw)) << command;
        const std::string said = Slurp(output);
        // EXPECT rather than ASSERT, so a failing row does not keep the later ones from running.
        EXPECT_EQ(c.status, WEXITSTATUS(raw)) << command << "\n" << said;
        EXPECT_NE(std::string::npos, said.find(c.says)) << said;
        EXPECT_EQ(std::string::npos, said.find('\r')) << "no progress bar when not on a terminal";
    }
    // The "done" run left the device's memory behind.
    const auto flashed = Slurp(dir + "/flash-0.bin");
    const auto image = Expected_image(sample, true);
    // Comparing whole strings checks the length too: a memory file that is short, long or absent
    // does not pass for the expected image.
    EXPECT_EQ(std::string(image.begin(), image.end()), flashed);
}

// --info names what the loader leaves out of a file, by where a PIC18 keeps it.
TEST(LoaderFlashCli, InfoNamesWhatItLeavesOut)
{
    const Scratch dir;
    const std::string output = dir.path + "/output.txt";
    const std::string beyond = dir.path + "/beyond.hex";
    // The first record covers 0x7F30-0x7F4F, with 16 of its 32 bytes inside the limit. Together
    // with the 4 bytes at 0x8000 it makes the 36 bytes expected below. The type 4 record sets the
    // upper address half to 0x0050, so the data record after it, at offset 0, lands at 0x500000;
    // it is not itself counted as a data record.
    std::ofstream(beyond) << Hex_data(0x7F30, Bytes_from(0, 32)) << "\n" // runs past 0x7F3F: left out whole
                          << Hex_data(0x8000, Bytes_from(0, 4)) << "\n"
                          << Hex_record(0, 4, {0x00, 0x50}) << "\n"
                          << Hex_data(0x0000, Bytes_from(0, 4)) << "\n"
                          << Eof_record << "\n";
    const std::string fixture = Source_path("tests/loader/fixtures/pic18_ecan.hex"); // made by gpasm
    struct Row {
        const char* name;
        std::string file;
        // Each ends in a newline, so extra text at the end of a reported line fails the row.
        std::vector<const char*> lines;
    };
    // A range runs from the lowest to the highest skipped address, while the byte count holds only
    // bytes present: 0x300001-0x30000D spans 13 addresses but has 11 bytes. The groups add up to
    // the skipped total, as in 1 + 3 + 1 = 5.
    const Row rows[] = {
        {"gpasm_pic18f2580", fixture,
            {"data records: 3 stored, 5 skipped outside 0x0000-0x7F3F\n",
                "  skipped, ID locations (0x200000-): 1 record, 2 bytes at 0x200000-0x200001\n",
                "  skipped, configuration words (0x300000-): 3 records, 11 bytes at 0x300001-0x30000D\n",
                "  skipped, EEPROM data (0xF00000-): 1 record, 8 bytes at 0xF00000-0xF00007\n"}},
        {"sample", Source_path("samples/ravik-demo.hex"),
            {"  skipped, configuration words (0x300000-): 1 record, 8 bytes at 0x300000-0x300007\n",
                "  skipped, EEPROM data (0xF00000-): 1 record, 8 bytes at 0xF00000-0xF00007\n"}},
        {"program_memory_and_beyond", beyond,
            {"data records: 0 stored, 3 skipped outside 0x0000-0x7F3F\n",
                "  skipped, program memory from 0x7F40 (the bootloader's and above): 2 records, 36 bytes at "
                "0x007F30-0x008003\n",
                "  skipped, outside PIC18 memory: 1 record, 4 bytes at 0x500000-0x500003\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Said said = Flasher("--info " + row.file, output);
        EXPECT_EQ(0, said.status) << said.text;
        for (const char* line : row.lines) EXPECT_NE(std::string::npos, said.text.find(line)) << said.text;
    }

    // The fixture is what gpasm makes of its source.
    if (!std::ifstream("/usr/bin/gpasm")) GTEST_SKIP() << "gpasm (Debian's gputils) is not installed";
    // The skip above leaves the test here when there is no assembler; the row checks have already
    // run by then, and their failures still count.
    const std::string made = dir.path + "/pic18_ecan.hex";
    // Changing to the scratch directory first means that whatever the assembler writes to its
    // working directory is removed with the rest.
    const std::string command = "cd " + dir.path + " && /usr/bin/gpasm -q -o " + made + " " +
        Source_path("tests/loader/fixtures/pic18_ecan.asm") + " >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    Flash_image from_fixture, from_source;
    // Both reads must succeed before the comparison, since two images left empty by failed reads
    // could compare equal.
    ASSERT_EQ(Hex_ok, Read_hex_file(from_fixture, fixture.c_str()).code);
    ASSERT_EQ(Hex_ok, Read_hex_file(from_source, made.c_str()).code);
    EXPECT_TRUE(from_fixture == from_source);
    // Cuts the text before the first ':', where the two runs differ by file path. Text without a
    // ':' makes `substr` throw, which fails the test.
    auto without_name = [](std::string text) { return text.substr(text.find(':')); };
    // The images hold only what the loader stores; comparing the reports also covers the records
    // it skips. The two calls may run in either order on the same output file, as each reads its
    // text back before returning.
    EXPECT_EQ(without_name(Flasher("--info " + fixture, output).text),
        without_name(Flasher("--info " + made, output).text));
}

// ravik-flash running with its stdout on a pipe, read line by line.
struct Running_flasher {
    // Stays -1 when the pipe or the fork failed; `Wait` then returns -1 without waiting.
    pid_t pid = -1;
    // The read end of the pipe, owned by this object and closed by its destructor. It stays -1
    // when no pipe could be made, so callers check it before use.
    int out = -1;
    std::string pending; // read, not yet a whole line

    // Starts the program by fork and exec, with no shell or `timeout` between, so `pid` is the
    // flasher itself and a signal sent to it lands there. Arguments are passed on whole, spaces
    // included.
    Running_flasher(const std::vector<std::string>& env, const std::vector<std::string>& args,
        const std::string& err_path)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            const int none = open("/dev/null", O_RDONLY);
            dup2(none, 0);
            // `putenv` keeps the pointer instead of copying, so the strings must live until
            // `execv`; they do, in the child's copy of `env`.
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            const std::string program = Build_path("bin/ravik-flash");
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only when `execv` fails. `_exit` skips the exit handlers and stream buffers
            // copied from the test program; the parent sees the end of the pipe and status 127.
            _exit(127);
        }
        // While the parent held its own copy of the write end, the pipe would never reach its end,
        // and `Line` would report quiet instead of end after the program exits.
        close(fds[1]);
        out = fds[0];
    }
    ~Running_flasher()
    {
        if (out >= 0) close(out);
    }
    // `quiet` means that no bytes came in time, though the program may still be running; `end`
    // covers the closed pipe and also a failed poll or read.
    enum class Got { line, quiet, end };
    // The next line, or quiet when none came within `quiet_ms`.
    Got Line(std::string& line, int quiet_ms = 60000)
    {
        for (;;) {
            // Looked at before polling, because one read can bring several lines; polling first
            // could report quiet with a whole line already at hand. The line returned keeps its
            // newline.
            if (const size_t end = pending.find('\n'); end != std::string::npos) {
                line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                return Got::line;
            }
            pollfd p {out, POLLIN, 0};
            // The time limit starts anew with each poll, so it bounds the silence between two
            // pieces of output, not the whole wait for a line.
            const int ready = poll(&p, 1, quiet_ms);
            if (ready == 0) return Got::quiet;
            char buffer[512];
            const ssize_t n = ready > 0 ? read(out, buffer, sizeof buffer) : -1;
            // An unfinished last line stays in `pending` and is not handed out.
            if (n <= 0) return Got::end;
            pending.append(buffer, size_t(n));
        }
    }
    // The exit status, or 1000 + a signal that ended it.
    int Wait()
    {
        int raw = 0;
        // Works once per run: the first call reaps the child, and a second would return -1. The
        // 1000 tells a handled signal from a fatal one: exiting with 130 gives 130, dying of
        // SIGINT gives 1002.
        if (pid <= 0 || waitpid(pid, &raw, 0) != pid) return -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
    }
};

// The driver calls of a log, without the reads, writes and queue looks.
std::vector<std::string> Control_calls(const std::string& log)
{
    std::vector<std::string> calls;
    // Keeps each remaining line up to its first space, the call's name, so that arguments and
    // results do not enter the comparison.
    std::istringstream in(Slurp(log));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("FT_Write", 0) != 0 && line.rfind("FT_Read", 0) != 0) calls.push_back(line.substr(0, line.find(' ')));
    return calls;
}

// A stop signal while a block waits for its acknowledgement (the drop fault
// loses that block's 'K'): lines cleared, device closed, a message, 128 +
// the signal; the JSON progress ends with the result.
TEST(LoaderFlashCli, StopSignalsEndTheTransferCleanly)
{
    struct Row {
        int signal;
        // The fault is set to this number plus 2. For 254 that loses reply 256, which belongs to
        // block 255, 254 or 253 after one, two or three answered greetings.
        int block; // the drop fault loses the acknowledgement of this block, or of one next to it
        int status;
    };
    // One signal each near the start, the middle and the end of the 509 blocks.
    const Row rows[] = {{SIGINT, 1, 130}, {SIGTERM, 254, 143}, {SIGHUP, 508, 129}};
    const Scratch dir;
    const std::string sample = Source_path("samples/ravik-demo.hex");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        const std::string log = dir.path + "/driver.log";
        // Block N's 'K' is the device's reply N + 1 after one answered greeting, N + 2 after two
        // (the line switch's reopen can cost the first greeting), N + 3 after three.
        const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + Build_path("sim"), "RAVIK_SIM_LOG=" + log,
            "RAVIK_SIM_LATENCY=0", "RAVIK_SIM_FAULT=drop=" + std::to_string(row.block + 2)};
        Running_flasher flasher(env, {"--progress=json", sample}, dir.path + "/err.txt");
        ASSERT_GE(flasher.out, 0);
        // Once near the block, the signal goes while the progress stands still.
        std::string line;
        // The number in the latest progress line, -1 until the first one arrives.
        int32_t block = -1;
        for (;;) {
            // Far from the block a pause may just be the start delay, so the wait is long; from
            // two blocks before it, 300 ms of silence counts as the standstill. Row 254 switches
            // at 252. For row 1 the `max` matters: 1 - 2 is -1, which the initial `block` would
            // already meet, and the signal could go before any progress.
            const auto got = flasher.Line(line, block >= std::max(1, row.block - 2) ? 300 : 60000);
            if (got == Running_flasher::Got::quiet) break;
            ASSERT_EQ(Running_flasher::Got::line, got) << "ended before the block";
            // Returns 1 only if the text before the number matches exactly, so this also checks
            // the device and serial fields of each progress line.
            ASSERT_EQ(1, std::sscanf(line.c_str(), "{\"device\":0,\"serial\":\"RVK0000A\",\"block\":%d,", &block))
                << line;
        }
        // `pid` is a real child here: after a failed fork the pipe is at its end at once, and the
        // loop above leaves the test. That matters because `kill` with -1 signals every process it
        // may.
        kill(flasher.pid, row.signal);
        // Reading on to the end leaves the final line in `last` and keeps the program from
        // blocking on a full pipe before `Wait`.
        std::string last;
        while (flasher.Line(line) == Running_flasher::Got::line) last = line;
        EXPECT_EQ(row.status, flasher.Wait());
        EXPECT_EQ("{\"result\":\"interrupted\",\"exit\":" + std::to_string(row.status) + "}\n", last);
        // The lost reply can belong to a neighbouring block, so the stopping point may differ from
        // the row's by up to 2.
        EXPECT_LE(std::abs(row.block - block), 2) << block;
        // The message must give the same count as the last progress line, so no block may finish
        // unreported before the stop.
        EXPECT_EQ("ravik-flash: interrupted after " + std::to_string(block) + " of 509 blocks\n",
            Slurp(dir.path + "/err.txt"));
        const std::vector<std::string> calls = Control_calls(log);
        // Guards the iterator arithmetic below, which would step before the start of a shorter
        // list.
        ASSERT_GE(calls.size(), 6u);
        const std::vector<std::string> ending(calls.end() - 6, calls.end());
        // The lines are cleared while the device is still open, before the first close; then it is
        // opened once more and closed again. Reads and writes in between are filtered out, but
        // another driver call there would fail the comparison.
        EXPECT_EQ((std::vector<std::string> {"FT_ClrDtr", "FT_ClrRts", "FT_Close", "FT_Open",
                      "FT_SetEventNotification", "FT_Close"}),
            ending);
    }
}

} // namespace
