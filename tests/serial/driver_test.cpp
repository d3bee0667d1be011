// The serial-port driver's entry points against pseudo-terminals whose far
// (master) side the test holds: real kernel tty behaviour, no device.
#include "eventually.h"
#include "ftd2xx_driver.h"
#include "serial_support.h"
#include "driver_calls.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t Long_ms = 600000; // a hang would end the test by its own time limit

// Lists exactly these ports.
uint32_t List(const std::string& ports)
{
    setenv("RAVIK_SERIAL_PORTS", ports.c_str(), 1);
    uint32_t count = 99;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    return count;
}

// The tty hands bytes from the far end over on its own worker: wait for them.
uint32_t Wait_available(FT_HANDLE h, uint32_t n)
{
    uint32_t available = 0;
    test_support::Eventually([&] { return FT_GetQueueStatus(h, &available) != FT_OK || available >= n; },
        std::chrono::seconds(10));
    return available;
}

// Port 0 opened and configured as both programs do it.
FT_HANDLE Open_configured(int index = 0)
{
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(index, &h), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(h, 500000), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(h, 8, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetTimeouts(h, 5000, 5000), FT_OK);
    EXPECT_EQ(FT_SetFlowControl(h, 0, 0, 0), FT_OK);
    return h;
}

struct Listing_row {
    const char* name;
    const char* ports; // A and B stand for two terminals
    std::vector<const char*> listed;
};

const Listing_row Listing_rows[] = {
    {"One", "A", {"A"}},
    {"TwoInOrderGiven", "B,A", {"B", "A"}},
    {"MissingOneSkipped", "A,/dev/ravik-no-such-port,B", {"A", "B"}},
    {"OnlyMissing", "/dev/ravik-no-such-port", {}},
    {"Empty", "", {}},
    {"StrayCommas", ",A,,", {"A"}},
};

class Listing : public ::testing::TestWithParam<Listing_row> { };

TEST_P(Listing, ListsTheNamedPortsThatExist)
{
    Pty a, b;
    ASSERT_GE(a.master, 0);
    ASSERT_GE(b.master, 0);
    const auto expand = [&](std::string s) {
        for (size_t at; (at = s.find_first_of("AB")) != std::string::npos;)
            s.replace(at, 1, s[at] == 'A' ? a.slave : b.slave);
        return s;
    };
    const Listing_row& row = GetParam();
    const uint32_t count = List(expand(row.ports));
    ASSERT_EQ(count, row.listed.size());
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count + 1);
    uint32_t got = 0;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes.data(), &got), FT_OK);
    ASSERT_EQ(got, count);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(std::string(nodes[i].Description), expand(row.listed[i])) << i;
        EXPECT_EQ(nodes[i].Flags, 0u);
    }
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(int(count), &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
}

void PrintTo(const Listing_row& row, std::ostream* os) { *os << row.name; }

INSTANTIATE_TEST_SUITE_P(Serial, Listing, ::testing::ValuesIn(Listing_rows),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialDriver, PortThatIsNoTerminalFailsToOpen)
{
    List("/dev/null");
    FT_HANDLE h = nullptr;
    EXPECT_NE(FT_Open(0, &h), FT_OK);
    EXPECT_EQ(h, nullptr);
}

TEST(SerialDriver, ConfiguresTheTerminalAndKeepsItAcrossReopen)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    Terminal_view v = Terminal_settings(t.master);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.out_speed, 500000u);
    EXPECT_EQ(v.in_speed, 500000u);
    EXPECT_EQ(v.data_bits, 8);
    EXPECT_FALSE(v.two_stop || v.parity || v.rts_cts || v.xon_xoff);
    EXPECT_FALSE(v.hangup_on_close);
    EXPECT_TRUE(v.raw);

    // A rate no termios constant has, and another frame format.
    ASSERT_EQ(FT_SetBaudRate(h, 123457), FT_OK);
    ASSERT_EQ(FT_SetDataCharacteristics(h, 7, 2, 1), FT_OK);
    ASSERT_EQ(FT_Close(h), FT_OK);
    FT_HANDLE again = nullptr;
    ASSERT_EQ(FT_Open(0, &again), FT_OK);
    EXPECT_NE(again, h);
    v = Terminal_settings(t.master);
    EXPECT_EQ(v.out_speed, 123457u);
    EXPECT_TRUE(v.two_stop && v.odd); // a pty pins 8 bits without parity: see below
    EXPECT_TRUE(v.raw);
    EXPECT_EQ(FT_Close(again), FT_OK);
}

struct Format_row {
    uint8_t bits, stop, parity;
    uint16_t flow;
    FT_STATUS status;
};

TEST(SerialDriver, FormatsAndFlowControl)
{
    const Format_row rows[] = {
        {8, 0, 0, 0x0000, FT_OK}, {8, 0, 2, 0x0100, FT_OK}, {7, 2, 3, 0x0400, FT_OK},
        {8, 0, 4, 0x0000, FT_OK}, {9, 0, 0, 0x0000, FT_INVALID_PARAMETER},
        {8, 1, 0, 0x0000, FT_INVALID_PARAMETER}, {8, 0, 5, 0x0000, FT_INVALID_PARAMETER},
        {8, 0, 0, 0x0200, FT_INVALID_PARAMETER}, // DTR/DSR
    };
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    for (const Format_row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.bits) << int(r.stop) << int(r.parity) << " " << r.flow);
        const FT_STATUS format = FT_SetDataCharacteristics(h, r.bits, r.stop, r.parity);
        const FT_STATUS flow = FT_SetFlowControl(h, r.flow, 0x11, 0x13);
        EXPECT_EQ(format == FT_OK && flow == FT_OK ? FT_OK : FT_INVALID_PARAMETER, r.status);
        if (r.status != FT_OK) continue;
        // A pseudo-terminal always reports 8 bits and no parity, whatever is
        // asked; the parity's kind and the rest show.
        const Terminal_view v = Terminal_settings(t.master);
        EXPECT_EQ(v.two_stop, r.stop == 2);
        EXPECT_EQ(v.odd, r.parity == 1 || r.parity == 3);
        EXPECT_EQ(v.mark_space, r.parity >= 3);
        EXPECT_EQ(v.rts_cts, r.flow == 0x0100);
        EXPECT_EQ(v.xon_xoff, r.flow == 0x0400);
    }
    EXPECT_EQ(FT_SetBaudRate(h, 0), FT_INVALID_PARAMETER);
    FT_Close(h);
}

TEST(SerialDriver, EveryByteValuePassesUnchangedBothWays)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);

    uint32_t written = 0;
    ASSERT_EQ(FT_Write(h, all.data(), 256, &written), FT_OK);
    EXPECT_EQ(written, 256u);
    EXPECT_EQ(Read_exactly(t.master, 256, 5000), all);

    ASSERT_TRUE(Write_all(t.master, all.data(), all.size()));
    ASSERT_EQ(Wait_available(h, 256), 256u);
    std::vector<uint8_t> got(256);
    uint32_t n = 0;
    ASSERT_EQ(FT_Read(h, got.data(), 256, &n), FT_OK);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(got, all);
    EXPECT_EQ(FT_Close(h), FT_OK);
}

TEST(SerialDriver, ReadReturnsWhatArrivedAtItsTimeOut)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    ASSERT_EQ(FT_SetTimeouts(h, 30, 30), FT_OK);
    const uint8_t three[3] = {1, 2, 3};
    ASSERT_TRUE(Write_all(t.master, three, 3));
    ASSERT_EQ(Wait_available(h, 3), 3u);
    uint8_t buf[10] = {};
    uint32_t got = 0;
    EXPECT_EQ(FT_Read(h, buf, 10, &got), FT_OK);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(FT_Read(h, buf, 0, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    FT_Close(h);
}

TEST(SerialDriver, PurgeEmptiesTheReceiveSide)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    const uint8_t bytes[5] = {9, 9, 9, 9, 9};
    ASSERT_TRUE(Write_all(t.master, bytes, 5));
    ASSERT_EQ(Wait_available(h, 5), 5u);
    uint32_t available = 0;
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(FT_GetQueueStatus(h, &available), FT_OK);
    EXPECT_EQ(available, 0u);
    FT_Close(h);
}

// The Set_lines sequence on a port without modem lines: accepted, and the
// reopened handle is a new, working one.
TEST(SerialDriver, LinesOnATerminalWithoutModemLines)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    for (bool set : {true, false}) {
        EXPECT_EQ(set ? FT_SetDtr(h) : FT_ClrDtr(h), FT_OK);
        EXPECT_EQ(set ? FT_SetRts(h) : FT_ClrRts(h), FT_OK);
        ASSERT_EQ(FT_Close(h), FT_OK);
        FT_HANDLE reopened = nullptr;
        ASSERT_EQ(FT_Open(0, &reopened), FT_OK);
        EXPECT_NE(reopened, h);
        h = reopened;
        uint32_t written = 0;
        const uint8_t greeting = 0xC1;
        EXPECT_EQ(FT_Write(h, &greeting, 1, &written), FT_OK);
        EXPECT_EQ(Read_exactly(t.master, 1, 5000), std::vector<uint8_t> {0xC1});
    }
    FT_Close(h);
}

TEST(SerialDriver, PortInUseIsNotOpenedTwice)
{
    Pty t;
    List(t.slave);
    FT_HANDLE first = Open_configured();
    FT_HANDLE second = nullptr;
    EXPECT_EQ(FT_Open(0, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(second, nullptr);
    FT_DEVICE_LIST_INFO_NODE node {};
    uint32_t count = 0;
    ASSERT_EQ(FT_GetDeviceInfoList(&node, &count), FT_OK);
    EXPECT_EQ(node.Flags & 1, 1u);
    uint32_t written = 0;
    EXPECT_EQ(FT_Write(first, "x", 1, &written), FT_OK); // the first holder is unaffected
    ASSERT_EQ(FT_Close(first), FT_OK);
    ASSERT_EQ(FT_Open(0, &second), FT_OK);
    EXPECT_EQ(FT_Close(second), FT_OK);
}

uint32_t Open_error(int index = 0)
{
    uint32_t error = 12345;
    EXPECT_EQ(FT_GetOpenError(index, &error), FT_OK);
    return error;
}

// Each failed open leaves its errno for FT_GetOpenError; an open that works clears it.
TEST(SerialDriver, OpenErrorTellsWhyTheLastOpenFailed)
{
    Pty t;
    const std::string dir = Temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/port";
    ASSERT_EQ(symlink(t.slave.c_str(), link.c_str()), 0);
    List(link);
    EXPECT_EQ(Open_error(), 0u) << "never opened";
    FT_HANDLE first = Open_configured();
    EXPECT_EQ(Open_error(), 0u);
    FT_HANDLE second = nullptr;
    EXPECT_EQ(FT_Open(0, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(Open_error(), uint32_t(EBUSY)) << "held by another program";
    ASSERT_EQ(FT_Close(first), FT_OK);
    first = Open_configured();
    EXPECT_EQ(Open_error(), 0u);
    ASSERT_EQ(FT_Close(first), FT_OK);
    ASSERT_EQ(unlink(link.c_str()), 0);
    EXPECT_EQ(FT_Open(0, &second), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(Open_error(), uint32_t(ENOENT)) << "gone";
    rmdir(dir.c_str());

    List("/dev/null");
    EXPECT_NE(FT_Open(0, &second), FT_OK);
    EXPECT_EQ(Open_error(), uint32_t(ENOTTY)) << "no terminal";
    uint32_t error = 0;
    EXPECT_EQ(FT_GetOpenError(1, &error), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_GetOpenError(-1, &error), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_GetOpenError(0, nullptr), FT_INVALID_PARAMETER);
}

// A port the user may not open: EACCES, whoever runs the test (root's
// child gives up root first).
TEST(SerialDriver, OpenErrorOfAPortTheUserMayNotOpen)
{
    Pty t;
    ASSERT_EQ(chmod(t.slave.c_str(), 0), 0);
    List(t.slave);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                  setresuid(65534, 65534, 65534) != 0))
            _exit(100);
        FT_HANDLE h = nullptr;
        const FT_STATUS status = FT_Open(0, &h);
        uint32_t error = 0;
        FT_GetOpenError(0, &error);
        _exit(status == FT_DEVICE_NOT_OPENED && error == EACCES ? 0 : 101);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "100: cannot give up root; 101: not refused with EACCES";
}

// The shared library exports every entry point of the list, the optional
// ones included.
TEST(SerialDriver, ExportsEveryEntryPoint)
{
#define EXPORTED(name, result, parameters) EXPECT_NE(dlsym(RTLD_DEFAULT, #name), nullptr) << #name;
    FT_ENTRIES(EXPORTED)
#undef EXPORTED
}

// A pseudo-terminal has neither the low-latency flag nor ftdi_sio's sysfs
// attributes: the chip-timing calls say so, and the port works on.
TEST(SerialDriver, ChipTimingOnATerminalIsRefused)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    EXPECT_NE(FT_SetLatencyTimer(h, 1), FT_OK);
    EXPECT_NE(FT_SetLatencyTimer(h, 16), FT_OK);
    EXPECT_NE(FT_SetChars(h, 0xAD, 1, 0, 0), FT_OK);
    uint32_t written = 0;
    const uint8_t greeting = 0xC1;
    EXPECT_EQ(FT_Write(h, &greeting, 1, &written), FT_OK);
    EXPECT_EQ(Read_exactly(t.master, 1, 5000), std::vector<uint8_t> {0xC1});
    EXPECT_EQ(FT_Close(h), FT_OK);
}

struct Call_row {
    const char* name;
    std::function<FT_STATUS(FT_HANDLE)> call;
};

TEST(SerialDriver, ClosedAndUnknownHandlesAreInvalid)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    ASSERT_EQ(FT_Close(h), FT_OK);
    for (const Handle_call& r : Handle_calls()) {
        EXPECT_EQ(r.call(h), FT_INVALID_HANDLE) << r.name;
        EXPECT_EQ(r.call(nullptr), FT_INVALID_HANDLE) << r.name;
        EXPECT_EQ(r.call(reinterpret_cast<FT_HANDLE>(uintptr_t(0xDEAD))), FT_INVALID_HANDLE) << r.name;
    }
}

TEST(SerialDriver, NullArgumentsAreRefused)
{
    Pty t;
    List(t.slave);
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
    uint32_t count = 0;
    EXPECT_EQ(FT_GetDeviceInfoList(nullptr, &count), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Open(0, nullptr), FT_INVALID_PARAMETER);
    FT_HANDLE h = Open_configured();
    EXPECT_EQ(FT_Read(h, nullptr, 1, &count), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Read(h, &count, 1, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Write(h, nullptr, 1, &count), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetQueueStatus(h, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Close(h), FT_OK);
}

// The far end vanishing, as an unplugged interface: every call fails with a
// status that is not "invalid handle", at once, even with long time-outs.
TEST(SerialDriver, VanishedFarEndFailsEveryCallWithoutHanging)
{
    const std::vector<Call_row> rows = {
        {"FT_Read",
            [](FT_HANDLE h) {
                uint8_t b[8];
                uint32_t n;
                return FT_Read(h, b, 8, &n);
            }},
        {"FT_Write",
            [](FT_HANDLE h) {
                uint8_t b[8] = {};
                uint32_t n;
                return FT_Write(h, b, 8, &n);
            }},
        {"FT_GetQueueStatus",
            [](FT_HANDLE h) {
                uint32_t n;
                return FT_GetQueueStatus(h, &n);
            }},
        {"FT_Purge", [](FT_HANDLE h) { return FT_Purge(h, 3); }},
        {"FT_SetDtr", [](FT_HANDLE h) { return FT_SetDtr(h); }},
        {"FT_SetBaudRate", [](FT_HANDLE h) { return FT_SetBaudRate(h, 500000); }},
    };
    for (const Call_row& r : rows) {
        Pty t;
        List(t.slave);
        FT_HANDLE h = Open_configured();
        ASSERT_EQ(FT_SetTimeouts(h, Long_ms, Long_ms), FT_OK);
        t.Close_master();
        const FT_STATUS s = r.call(h);
        // A status that says the device is gone, which programs end their link on.
        EXPECT_TRUE(s == FT_IO_ERROR || s == FT_DEVICE_NOT_FOUND) << r.name << " " << s;
        EXPECT_EQ(FT_Close(h), FT_OK) << r.name;
        FT_HANDLE again = nullptr;
        EXPECT_NE(FT_Open(0, &again), FT_OK) << r.name;
    }
}

TEST(SerialDriver, ReadWaitingWhenTheFarEndVanishesFails)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    ASSERT_EQ(FT_SetTimeouts(h, Long_ms, Long_ms), FT_OK);
    FT_STATUS status = FT_OK;
    uint32_t got = 99;
    std::thread reader([&] {
        uint8_t buf[4];
        status = FT_Read(h, buf, 4, &got);
    });
    const uint8_t one = 7;
    ASSERT_TRUE(Write_all(t.master, &one, 1));
    usleep(20000); // most likely blocked by now; either way the read must end
    t.Close_master();
    reader.join();
    EXPECT_NE(status, FT_OK);
    EXPECT_NE(status, FT_INVALID_HANDLE);
    EXPECT_LE(got, 1u);
    FT_Close(h);
}

// A close from another thread ends a waiting read at once; the port can be
// opened again straight away, as Set_lines does.
TEST(SerialDriver, CloseEndsAWaitingRead)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    ASSERT_EQ(FT_SetTimeouts(h, Long_ms, Long_ms), FT_OK);
    FT_STATUS status = FT_OK;
    std::thread reader([&] {
        uint8_t buf[4];
        uint32_t got;
        status = FT_Read(h, buf, 4, &got);
    });
    usleep(20000);
    EXPECT_EQ(FT_Close(h), FT_OK);
    reader.join();
    EXPECT_EQ(status, FT_INVALID_HANDLE);
    FT_HANDLE again = nullptr;
    EXPECT_EQ(FT_Open(0, &again), FT_OK);
    FT_Close(again);
}

// Waits (bounded) until the driver signals the event; true when it did.
bool Signalled(EVENT_HANDLE& e)
{
    timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    pthread_mutex_lock(&e.eMutex);
    while (!e.iVar)
        if (pthread_cond_timedwait(&e.eCondVar, &e.eMutex, &until) != 0) break;
    const bool signalled = e.iVar != 0;
    e.iVar = 0;
    pthread_mutex_unlock(&e.eMutex);
    return signalled;
}

// The event is signalled when bytes arrive (again after each read that
// leaves some), and when the far end hangs up; after the close never again.
TEST(SerialDriver, EventNotificationForBytesAndHangUp)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    EVENT_HANDLE e {};
    pthread_mutex_init(&e.eMutex, nullptr);
    pthread_cond_init(&e.eCondVar, nullptr);
    EXPECT_EQ(FT_SetEventNotification(h, FT_EVENT_RXCHAR, nullptr), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_SetEventNotification(h, FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS, &e), FT_OK);
    const uint8_t bytes[3] = {0xAC, 0x00, 0xAD};
    ASSERT_TRUE(Write_all(t.master, bytes, 3));
    ASSERT_TRUE(Signalled(e));
    ASSERT_EQ(Wait_available(h, 3), 3u);
    uint8_t in[3];
    uint32_t got = 0;
    ASSERT_EQ(FT_Read(h, in, 2, &got), FT_OK);
    EXPECT_TRUE(Signalled(e)) << "a byte still waits";
    ASSERT_EQ(FT_Read(h, in, 1, &got), FT_OK);
    t.Close_master();
    EXPECT_TRUE(Signalled(e)) << "hang-up";
    uint32_t available = 0;
    EXPECT_EQ(FT_GetQueueStatus(h, &available), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(h), FT_OK);
    pthread_cond_destroy(&e.eCondVar);
    pthread_mutex_destroy(&e.eMutex);
}

// The wake-ups of this process's threads named `name`, alive ones.
long Thread_wakeups(const std::string& name)
{
    long total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
    closedir(tasks);
    return total;
}

// The notifier wakes once for each hand-over of bytes by the tty, not again
// when the host has read them: an exchange of a packet each way, as a flash
// has for every block, costs its thread one wake-up.
TEST(SerialDriver, NotifierWakesOncePerHandOver)
{
    Pty t;
    List(t.slave);
    FT_HANDLE h = Open_configured();
    EVENT_HANDLE e {};
    pthread_mutex_init(&e.eMutex, nullptr);
    pthread_cond_init(&e.eCondVar, nullptr);
    ASSERT_EQ(FT_SetEventNotification(h, FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS, &e), FT_OK);
    constexpr int Exchanges = 200;
    const uint8_t reply = 'K';
    ASSERT_TRUE(Write_all(t.master, &reply, 1));
    ASSERT_TRUE(Signalled(e));
    uint8_t in[8];
    uint32_t got = 0;
    ASSERT_EQ(FT_Read(h, in, 1, &got), FT_OK);
    const long before = Thread_wakeups("ravik-serial");
    ASSERT_GE(before, 0) << "no notifier thread named ravik-serial";
    for (int i = 0; i < Exchanges; ++i) {
        uint32_t written = 0;
        ASSERT_EQ(FT_Write(h, "block", 5, &written), FT_OK);
        ASSERT_EQ(Read_exactly(t.master, 5, 5000).size(), 5u);
        ASSERT_TRUE(Write_all(t.master, &reply, 1));
        ASSERT_TRUE(Signalled(e)) << i;
        ASSERT_EQ(FT_Read(h, in, 1, &got), FT_OK);
        ASSERT_EQ(got, 1u);
    }
    const long wakeups = Thread_wakeups("ravik-serial") - before;
    // Once per exchange, with room for a lock met taken now and then.
    EXPECT_LE(wakeups, Exchanges * 5 / 4) << "the notifier's wake-ups for " << Exchanges << " replies";
    EXPECT_GE(wakeups, Exchanges / 2);
    EXPECT_EQ(FT_Close(h), FT_OK);
    pthread_cond_destroy(&e.eCondVar);
    pthread_mutex_destroy(&e.eMutex);
}

} // namespace
