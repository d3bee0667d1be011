// The programs and RAVDLL through the serial-port driver, with ravik-sim on
// the far end of a pseudo-terminal.
#include "serial_support.h"

#include "ravdll.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The size follows the "Done: 509 blocks" text in the rows below: 0x7F40 is 32576 bytes, and 32576
// / 64 = 509. It is also a multiple of 16, which Write_hex relies on, so a change here has to keep
// both in step.
constexpr size_t Image_size = 0x7F40;
constexpr uint8_t Bootloader_jump[4] = {0xA0, 0xEF, 0x3F, 0xF0};
constexpr double Program_timeout_s = 90;

// A full image of varied bytes, every value among them.
std::vector<uint8_t> Test_image()
{
    // The fixed seed makes each run produce the same bytes, so a mismatch can be reproduced. The
    // multiplication wraps modulo 2^32, which is well defined for unsigned values, and the byte
    // comes from bits 16 to 23 because the low bits of such a generator repeat after short cycles.
    std::vector<uint8_t> image(Image_size);
    uint32_t x = 12345;
    for (uint8_t& b : image) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return image;
}

// Writes Intel HEX with 16 data bytes per record. The image length must be a multiple of 16, or
// the last record would read past the end, and no address may exceed the four hex digits of the
// record.
bool Write_hex(const std::string& path, const std::vector<uint8_t>& image)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    for (size_t a = 0; a < image.size(); a += 16) {
        // The checksum covers length, both address bytes, the record type 00 and the data. Adding
        // the whole of a is enough, since the cast keeps only its low byte: for a = 0x0120, 16 + 1
        // + 0x120 = 0x131, stored as 0x31, the same as 0x10 + 0x01 + 0x20.
        uint8_t sum = uint8_t(16 + (a >> 8) + a);
        std::fprintf(f, ":10%04X00", unsigned(a));
        for (size_t i = 0; i < 16; ++i) {
            std::fprintf(f, "%02X", image[a + i]);
            sum = uint8_t(sum + image[a + i]);
        }
        // The two's complement makes all bytes of the record add up to 0 modulo 256. Without the
        // cast, the negated int would print as eight hex digits.
        std::fprintf(f, "%02X\n", uint8_t(-sum));
    }
    std::fprintf(f, ":00000001FF\n");
    // Buffered text may reach the disk only at the close, so its result counts as part of the
    // write.
    return std::fclose(f) == 0;
}

// With none the memory file is not looked at; image_with_jump expects the first four bytes to be
// Bootloader_jump and the rest to equal the hex file.
enum class Flash_check { none, image, image_with_jump };

// An empty far_end differs from a null one: it starts ravik-sim without extra options and the test
// stops it, while non-empty options mean that the simulator must end by itself.
struct Program_row {
    const char* name;
    const char* far_end;           // ravik-sim options; null: no far end at all
    const char* program;           // in <build>/bin
    std::vector<const char*> args; // HEX, DRIVER stand for the test's hex file and the serial driver
    const char* ports;             // RAVIK_SERIAL_PORTS; null: the far end's terminal
    const char* library_path;      // LD_LIBRARY_PATH; null: <build>/serial
    int exit_code;
    const char* output; // text the program's output must hold
    Flash_check flash;
};

const Program_row Program_rows[] = {
    {"FlashWholeImageByteExact", "", "ravik-flash", {"--no-jump", "HEX"}, nullptr, nullptr, 0,
        "Done: 509 blocks", Flash_check::image},
    {"FlashWithBootloaderJump", "", "ravik-flash", {"HEX"}, nullptr, nullptr, 0, "Done: 509 blocks",
        Flash_check::image_with_jump},
    {"FlashNamingTheDriver", "", "ravik-flash", {"--driver", "DRIVER", "--no-jump", "HEX"}, nullptr,
        "/nonexistent", 0, "Done: 509 blocks", Flash_check::image},
    // 0xC1 and 'C' 'K' done, then gone in the middle of the 100th block.
    {"FarEndVanishesMidTransfer", "--exit-after-bytes 6900", "ravik-flash", {"HEX"}, nullptr, nullptr, 1,
        "the interface was disconnected", Flash_check::none},
    {"PortDoesNotExist", nullptr, "ravik-flash", {"HEX"}, "/dev/ravik-no-such-port", nullptr, 3,
        "no interface attached", Flash_check::none},
    // The port behind the interface in the last column ("PORT": the far end's terminal).
    {"DevicesNameThePort", "", "ravik-devices", {}, nullptr, nullptr, 0, "0\t-\tPORT\tPORT\n",
        Flash_check::none},
    {"DevicesAsJson", "", "ravik-devices", {"--json"}, nullptr, nullptr, 0, "\"path\":\"PORT\"}",
        Flash_check::none},
    {"CanFramesComeBack", "", "ravik-can", {"-v", "send", "123#1122", "12345678#R"}, nullptr, nullptr, 0,
        ") ravik0 12345678 [0] R", Flash_check::none},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the row type's
// namespace. Failure messages then show the row's name, not its raw bytes.
void PrintTo(const Program_row& row, std::ostream* os) { *os << row.name; }

// Runs of spaces yield no empty words, so an empty option text gives an empty list and not one
// empty argument.
std::vector<std::string> Words(const char* text)
{
    std::vector<std::string> words;
    std::string w;
    for (const char* c = text; *c; ++c) {
        if (*c == ' ') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += *c;
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

class Program : public ::testing::TestWithParam<Program_row> { };

TEST_P(Program, RunsThroughTheSerialDriver)
{
    const Program_row& row = GetParam();
    const std::string dir = Temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string hex = dir + "/image.hex", flash = dir + "/flash.bin", output = dir + "/output.txt";
    const std::vector<uint8_t> image = Test_image();
    ASSERT_TRUE(Write_hex(hex, image));

    Far_end far;
    if (row.far_end) {
        std::vector<std::string> args = Words(row.far_end);
        args.insert(args.end(), {"--flash", flash});
        ASSERT_TRUE(far.Start(args));
    }
    std::vector<std::string> argv {Build_dir() + "/bin/" + row.program};
    for (const char* a : row.args) {
        const std::string arg = a;
        argv.push_back(arg == "HEX" ? hex : arg == "DRIVER" ? Build_dir() + "/serial/libftd2xx.so" : arg);
    }
    Child program;
    ASSERT_TRUE(program.Start(argv,
        {"RAVIK_SERIAL_PORTS=" + std::string(row.ports ? row.ports : far.port.c_str()),
            "LD_LIBRARY_PATH=" +
                std::string(row.library_path ? row.library_path : (Build_dir() + "/serial").c_str())},
        output));
    const int code = program.Wait(Program_timeout_s);
    const std::string text = Read_file(output);
    EXPECT_EQ(code, row.exit_code) << text;
    std::string wanted = row.output;
    for (size_t at; (at = wanted.find("PORT")) != std::string::npos;) wanted.replace(at, 4, far.port);
    EXPECT_NE(text.find(wanted), std::string::npos) << text;

    if (row.far_end) { EXPECT_EQ(row.far_end[0] ? far.Wait(20) : far.Stop(), 0); }
    if (row.flash != Flash_check::none) {
        const std::string got = Read_file(flash);
        std::vector<uint8_t> expected = image;
        if (row.flash == Flash_check::image_with_jump)
            std::copy(Bootloader_jump, Bootloader_jump + 4, expected.begin());
        ASSERT_EQ(got.size(), expected.size());
        size_t first_difference = 0;
        while (first_difference < got.size() && uint8_t(got[first_difference]) == expected[first_difference])
            ++first_difference;
        EXPECT_EQ(first_difference, got.size()) << "memory differs from the image at this address";
    }
    std::remove(hex.c_str());
    std::remove(flash.c_str());
    std::remove(output.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Serial, Program, ::testing::ValuesIn(Program_rows),
    [](const auto& info) { return std::string(info.param.name); });

// A port the programs cannot open: their message names the cause.
enum class Refusal { busy, no_permission };

struct Refused_row {
    const char* name;
    const char* program;
    std::vector<const char*> args;
    Refusal refusal;
    const char* output;
};

const Refused_row Refused_rows[] = {
    {"FlashOfAPortInUse", "ravik-flash", {"HEX"}, Refusal::busy,
        "ravik-flash: cannot open interface 0 (PORT): its port is in use by another program"},
    {"CanOnAPortInUse", "ravik-can", {"send", "123#11"}, Refusal::busy,
        "ravik-can: ravik0: code 4: opening or configuring the interface failed: its port is in use by another "
        "program"},
    {"FlashWithoutPermission", "ravik-flash", {"HEX"}, Refusal::no_permission,
        "ravik-flash: cannot open interface 0 (PORT): no permission to open its port: add the user to the group "
        "dialout"},
    {"CanWithoutPermission", "ravik-can", {"send", "123#11"}, Refusal::no_permission,
        "ravik-can: ravik0: code 4: opening or configuring the interface failed: no permission to open its port: "
        "add the user to the group dialout"},
};

void PrintTo(const Refused_row& row, std::ostream* os) { *os << row.name; }

class Refused : public ::testing::TestWithParam<Refused_row> { };

TEST_P(Refused, OpenFailureNamesTheCause)
{
    const Refused_row& row = GetParam();
    const std::string dir = Temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string hex = dir + "/image.hex", output = dir + "/output.txt";
    ASSERT_TRUE(Write_hex(hex, Test_image()));
    Pty t;
    ASSERT_GE(t.master, 0);
    int holder = -1;
    std::vector<std::string> argv;
    if (row.refusal == Refusal::busy) {
        // Another program's hold, as the driver takes it.
        holder = open(t.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    } else {
        ASSERT_EQ(chmod(t.slave.c_str(), 0), 0);
        // Root opens anything: the program runs without that power.
        if (geteuid() == 0) argv = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
    }
    argv.push_back(Build_dir() + "/bin/" + row.program);
    for (const char* a : row.args) argv.push_back(std::string(a) == "HEX" ? hex : a);
    Child program;
    ASSERT_TRUE(program.Start(argv, {"RAVIK_SERIAL_PORTS=" + t.slave, "LD_LIBRARY_PATH=" + Build_dir() + "/serial"},
        output));
    const int code = program.Wait(Program_timeout_s);
    const std::string text = Read_file(output);
    std::string expected = row.output;
    if (const size_t at = expected.find("PORT"); at != std::string::npos) expected.replace(at, 4, t.slave);
    EXPECT_EQ(code, 3) << text;
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    if (holder >= 0) close(holder);
    std::remove(hex.c_str());
    std::remove(output.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Serial, Refused, ::testing::ValuesIn(Refused_rows),
    [](const auto& info) { return std::string(info.param.name); });

// What RAVDLL's callbacks report, for the test thread to wait on.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int32_t> codes;
    struct Frame {
        uint32_t id;
        std::vector<uint8_t> data;
    };
    std::vector<Frame> frames;

    // The predicate runs with the lock held, so it may read codes and frames directly but must not
    // lock again. It is tested before the first wait, so a report that came earlier is not missed;
    // at the limit the result is the predicate's last value.
    template<typename Done> bool Wait_for(Done done, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock l(lock);
        return changed.wait_for(l, limit, done);
    }
    void Clear()
    {
        std::lock_guard l(lock);
        codes.clear();
        frames.clear();
    }
};
// Global because the callbacks are plain functions that get no context pointer.
Events events;

// Each case hears only its own link's reports.
class SerialCan : public testing::Test {
protected:
    void SetUp() override { events.Clear(); }
};

// The bytes are copied, so nothing here depends on the buffer after the return. A zero or negative
// length is stored as an empty frame.
void RAVDLL_CALL On_receive(uint32_t id, const uint8_t* data, int32_t length, uint32_t)
{
    std::lock_guard l(events.lock);
    events.frames.push_back({id, std::vector<uint8_t>(data, data + (length > 0 ? length : 0))});
    events.changed.notify_all();
}

void RAVDLL_CALL On_error(int32_t code)
{
    std::lock_guard l(events.lock);
    events.codes.push_back(code);
    events.changed.notify_all();
}

struct Can_row {
    uint32_t id;
    std::vector<uint8_t> data;
};

TEST_F(SerialCan, SessionThroughRavdll)
{
    Far_end far;
    ASSERT_TRUE(far.Start({}));
    setenv("RAVIK_SERIAL_PORTS", far.port.c_str(), 1);
    // Both callbacks are registered before the link starts, so that its first report is not lost.
    Register_resive_event(On_receive);
    Register_error_event(On_error);
    ASSERT_EQ(Construct_Commdev(), 1);
    ASSERT_EQ(Get_number_connected_device(), 1);
    const char* name = nullptr;
    Get_name_device(&name, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), far.port);

    Start_Commdev(0);
    // Waits for any code, not for the right one: a wrong first code fails the comparison below at
    // once and not after 20 s.
    ASSERT_TRUE(events.Wait_for([] { return !events.codes.empty(); }));
    {
        std::lock_guard l(events.lock);
        ASSERT_EQ(events.codes, std::vector<int32_t> {RAVDLL_CONNECTED});
    }
    // Frame bytes that need escaping on the link among them.
    const Can_row rows[] = {
        {0x123, {0x11, 0x22}},
        {0x80000000u | 0x1ABCDEAD, {0xAC, 0xAD, 0xAE, 0x00, 0xFF, 0x0D, 0x0A, 0x11}},
        {0x7FF, {}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Each frame is awaited before the next is sent, so frames[i] belongs to rows[i]. The lock
        // taken further down ends with each pass; held longer, it would block On_receive and the
        // next Wait_for.
        ASSERT_EQ(Send_CAN(rows[i].id, rows[i].data.data(), int32_t(rows[i].data.size())), 1);
        ASSERT_TRUE(events.Wait_for([&] { return events.frames.size() > i; })) << i;
        std::lock_guard l(events.lock);
        EXPECT_EQ(events.frames[i].id, rows[i].id) << i;
        EXPECT_EQ(events.frames[i].data, rows[i].data) << i;
    }
    // The link is stopped before its far end, so the hang-up does not add a code. The last check
    // shows that an orderly stop reports nothing.
    Stop_Commdev();
    EXPECT_EQ(far.Stop(), 0);
    std::lock_guard l(events.lock);
    EXPECT_EQ(events.codes, std::vector<int32_t> {RAVDLL_CONNECTED});
}

// The far end's terminal hangs up under a running link: code 5 comes at
// once, long before the repeats of a silent interface (over 20 s) would end it.
TEST_F(SerialCan, HangUpEndsTheLinkWith5AtOnce)
{
    Far_end far;
    ASSERT_TRUE(far.Start({}));
    setenv("RAVIK_SERIAL_PORTS", far.port.c_str(), 1);
    Register_error_event(On_error);
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    ASSERT_TRUE(events.Wait_for([] { return !events.codes.empty(); }));
    far.Stop();
    EXPECT_TRUE(events.Wait_for([] { return events.codes.size() == 2; }, std::chrono::seconds(5)));
    Stop_Commdev();
    std::lock_guard l(events.lock);
    // The extra parentheses keep the macro from splitting the list at its comma.
    EXPECT_EQ(events.codes, (std::vector<int32_t> {RAVDLL_CONNECTED, RAVDLL_NO_ANSWER}));
}

// The same session through a link handle: the frames confirmed in send
// order, and their returns marked as the link's own.
struct Handle_seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int32_t> events;
    std::vector<Ravdll_frame> confirmed, received;
};

void RAVDLL_CALL On_handle_event(void* context, int32_t code)
{
    auto& seen = *static_cast<Handle_seen*>(context);
    std::lock_guard l(seen.lock);
    seen.events.push_back(code);
    seen.changed.notify_all();
}

void RAVDLL_CALL On_handle_confirmed(void* context, const Ravdll_frame* frame)
{
    auto& seen = *static_cast<Handle_seen*>(context);
    std::lock_guard l(seen.lock);
    seen.confirmed.push_back(*frame);
    seen.changed.notify_all();
}

void RAVDLL_CALL On_handle_received(void* context, const Ravdll_frame* frame)
{
    auto& seen = *static_cast<Handle_seen*>(context);
    std::lock_guard l(seen.lock);
    seen.received.push_back(*frame);
    seen.changed.notify_all();
}

TEST_F(SerialCan, SessionThroughALinkHandle)
{
    Far_end far;
    ASSERT_TRUE(far.Start({}));
    setenv("RAVIK_SERIAL_PORTS", far.port.c_str(), 1);
    int32_t count = 0;
    ASSERT_EQ(Ravdll_list_interfaces(&count), RAVDLL_STATUS_OK);
    ASSERT_EQ(count, 1);
    Ravdll_interface info;
    ASSERT_EQ(Ravdll_get_interface(0, &info), RAVDLL_STATUS_OK);
    EXPECT_EQ(std::string(info.description), far.port);

    Handle_seen seen;
    const Ravdll_callbacks callbacks = {On_handle_received, On_handle_confirmed, On_handle_event};
    Ravdll_link link = 0;
    char message[256] = "";
    ASSERT_EQ(Ravdll_open_link(far.port.c_str(), &callbacks, &seen, &link, message, sizeof message),
        RAVDLL_STATUS_OK)
        << message;
    auto wait_for = [&](auto done) {
        std::unique_lock l(seen.lock);
        return seen.changed.wait_for(l, std::chrono::seconds(20), done);
    };
    ASSERT_TRUE(wait_for([&] { return !seen.events.empty(); }));
    const Can_row rows[] = {
        {0x123, {0x11, 0x22}},
        {0x80000000u | 0x1ABCDEAD, {0xAC, 0xAD, 0xAE, 0x00, 0xFF, 0x0D, 0x0A, 0x11}},
        {0x7FF, {}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        uint32_t sequence = 0;
        ASSERT_EQ(Ravdll_send_frame(link, rows[i].id, rows[i].data.data(), int32_t(rows[i].data.size()), &sequence),
            RAVDLL_STATUS_OK);
        EXPECT_EQ(sequence, i + 1);
    }
    ASSERT_EQ(Ravdll_wait_sent(link, 20000), RAVDLL_STATUS_OK);
    ASSERT_TRUE(wait_for([&] { return seen.received.size() == std::size(rows); }));
    ASSERT_EQ(Ravdll_close_link(link), RAVDLL_STATUS_OK);
    EXPECT_EQ(far.Stop(), 0);
    std::lock_guard l(seen.lock);
    EXPECT_EQ(seen.events, std::vector<int32_t> {RAVDLL_CONNECTED});
    ASSERT_EQ(seen.confirmed.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(seen.confirmed[i].identifier, rows[i].id) << i;
        EXPECT_EQ(seen.confirmed[i].sequence, i + 1) << i;
        EXPECT_EQ(seen.received[i].identifier, rows[i].id) << i;
        EXPECT_EQ(std::vector<uint8_t>(seen.received[i].data, seen.received[i].data + seen.received[i].length),
            rows[i].data)
            << i;
        EXPECT_EQ(seen.received[i].flags, RAVDLL_FRAME_OWN) << i;
        EXPECT_EQ(seen.received[i].sequence, i + 1) << i;
    }
}

TEST_F(SerialCan, MissingPortIsNoDevice)
{
    setenv("RAVIK_SERIAL_PORTS", "/dev/ravik-no-such-port", 1);
    Register_error_event(On_error);
    // No link is started and nothing is waited for: the code has to be reported before
    // Construct_Commdev returns.
    EXPECT_EQ(Construct_Commdev(), 0);
    std::lock_guard l(events.lock);
    EXPECT_EQ(events.codes, std::vector<int32_t> {RAVDLL_NO_DEVICE});
}

} // namespace
