// The serial-port driver's FT_SetLatencyTimer and FT_SetChars against a
// played kernel that accepts or refuses the low-latency flag and each sysfs
// attribute, and records what it was asked. The port is a pseudo-terminal,
// which has neither setting of its own.
#include "ftd2xx_driver.h"
#include "serial_port.h"
#include "serial_support.h"

#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <map>
#include <string>
#include <vector>

using namespace ravik::serial;

namespace {

using Calls = std::vector<std::string>;

// The kernel as the rows want it; every call it gets lands in `calls`.
struct Played_kernel {
    int get_error = 0; // TIOCGSERIAL
    int set_error = 0; // TIOCSSERIAL
    bool low_latency = false;
    std::map<std::string, int> attribute_error; // by name; missing ones: ENOENT
    Calls calls;
};
Played_kernel K;

int Played_ioctl(int, unsigned long request, serial_struct* info)
{
    if (request == TIOCGSERIAL) {
        K.calls.push_back("get");
        if (K.get_error) return K.get_error;
        *info = serial_struct {};
        info->flags = ASYNC_SKIP_TEST | (K.low_latency ? ASYNC_LOW_LATENCY : 0);
        return 0;
    }
    const bool low = info->flags & ASYNC_LOW_LATENCY;
    K.calls.push_back(std::string("set low_latency=") + (low ? "1" : "0"));
    EXPECT_TRUE(info->flags & ASYNC_SKIP_TEST) << "the other flags go back as they were";
    if (K.set_error) return K.set_error;
    K.low_latency = low;
    return 0;
}

int Played_write(const std::string&, const char* name, const std::string& text)
{
    K.calls.push_back(std::string(name) + " " + text.substr(0, text.find('\n')));
    const auto it = K.attribute_error.find(name);
    return it == K.attribute_error.end() ? ENOENT : it->second;
}

const Port_kernel Played = {Played_ioctl, Played_write};

class ChipTiming : public testing::Test {
protected:
    void SetUp() override
    {
        K = Played_kernel {};
        Port_use_kernel(&Played);
        setenv("RAVIK_SERIAL_PORTS", pty.slave.c_str(), 1);
        uint32_t count = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(FT_Open(0, &h), FT_OK);
        K.calls.clear();
    }
    void TearDown() override
    {
        if (h) FT_Close(h);
        Port_use_kernel(nullptr);
    }
    // A terminal no earlier case used: the driver keeps a port's settings by
    // its path for the life of the process, and a closed terminal's path is
    // handed out again.
    static Pty& Unused_pty()
    {
        static std::list<Pty> kept;
        return kept.emplace_back();
    }
    Pty& pty = Unused_pty();
    FT_HANDLE h = nullptr;
};

struct Latency_row {
    const char* name;
    uint8_t ms;
    int get_error, set_error;
    bool low_latency_before;
    int latency_timer_error; // ENOENT: no such attribute
    bool ok;
    Calls calls;
    bool low_latency_after;
};

const Latency_row Latency_rows[] = {
    {"LowLatencyAccepted", 1, 0, 0, false, EACCES, true, {"get", "set low_latency=1"}, true},
    {"AlreadyLowLatency", 1, 0, 0, true, EACCES, true, {"get"}, true},
    {"FlagRefusedSysfsWritten", 1, 0, EPERM, false, 0, true, {"get", "set low_latency=1", "latency_timer 1"},
        false},
    {"NoFlagSysfsWritten", 1, ENOTTY, 0, false, 0, true, {"get", "latency_timer 1"}, false},
    {"ZeroAsksForTheSame", 0, ENOTTY, 0, false, 0, true, {"get", "latency_timer 1"}, false},
    {"NeitherWorks", 1, 0, EPERM, false, EACCES, false, {"get", "set low_latency=1", "latency_timer 1"},
        false},
    {"NoTimerAtAll", 1, ENOTTY, 0, false, ENOENT, false, {"get", "latency_timer 1"}, false},
    // A longer timer is only in sysfs; the flag would override it.
    {"LongerTimerClearsTheFlag", 16, 0, 0, true, 0, true, {"latency_timer 16", "get", "set low_latency=0"},
        false},
    {"LongerTimerWithoutTheFlag", 16, ENOTTY, 0, false, 0, true, {"latency_timer 16", "get"}, false},
    {"LongerTimerRefusedChangesNothing", 16, 0, 0, true, EACCES, false, {"latency_timer 16"}, true},
};

TEST_F(ChipTiming, LatencyTimer)
{
    for (const Latency_row& r : Latency_rows) {
        SCOPED_TRACE(r.name);
        K.calls.clear();
        K.get_error = r.get_error;
        K.set_error = r.set_error;
        K.low_latency = r.low_latency_before;
        K.attribute_error = {{"latency_timer", r.latency_timer_error}};
        const FT_STATUS status = FT_SetLatencyTimer(h, r.ms);
        EXPECT_EQ(status == FT_OK, r.ok) << status;
        EXPECT_EQ(K.calls, r.calls);
        EXPECT_EQ(K.low_latency, r.low_latency_after);
    }
}

struct Chars_row {
    const char* name;
    uint8_t event, event_enabled, error, error_enabled;
    int event_char_error;
    FT_STATUS status;
    Calls calls;
};

const Chars_row Chars_rows[] = {
    {"Writable", 0xAD, 1, 0, 0, 0, FT_OK, {"event_char 429"}},
    {"Disabled", 0xAD, 0, 0, 0, 0, FT_OK, {"event_char 173"}},
    {"NotWritable", 0xAD, 1, 0, 0, EACCES, FT_IO_ERROR, {"event_char 429"}},
    {"NoAttribute", 0xAD, 1, 0, 0, ENOENT, FT_IO_ERROR, {"event_char 429"}},
    {"ErrorCharacterAskedFor", 0xAD, 1, 0x55, 1, 0, FT_NOT_SUPPORTED, {}},
};

TEST_F(ChipTiming, EventCharacter)
{
    for (const Chars_row& r : Chars_rows) {
        SCOPED_TRACE(r.name);
        K.calls.clear();
        K.attribute_error = {{"event_char", r.event_char_error}};
        EXPECT_EQ(FT_SetChars(h, r.event, r.event_enabled, r.error, r.error_enabled), r.status);
        EXPECT_EQ(K.calls, r.calls);
    }
}

// The kernel resets the chip's port at each open: the event character set
// last is written again then; one that never took is not.
TEST_F(ChipTiming, ReopenSetsTheEventCharacterAgain)
{
    K.attribute_error = {{"event_char", EACCES}};
    EXPECT_NE(FT_SetChars(h, 0x0D, 1, 0, 0), FT_OK);
    ASSERT_EQ(FT_Close(h), FT_OK);
    K.calls.clear();
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    EXPECT_TRUE(K.calls.empty());

    K.attribute_error = {{"event_char", 0}};
    EXPECT_EQ(FT_SetChars(h, 0xAD, 1, 0, 0), FT_OK);
    ASSERT_EQ(FT_Close(h), FT_OK);
    K.calls.clear();
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    EXPECT_EQ(K.calls, Calls {"event_char 429"});
}

TEST_F(ChipTiming, BadHandlesReachNoKernel)
{
    FT_HANDLE unknown = reinterpret_cast<FT_HANDLE>(uintptr_t(0xBAD));
    EXPECT_EQ(FT_SetLatencyTimer(unknown, 1), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetChars(unknown, 0xAD, 1, 0, 0), FT_INVALID_HANDLE);
    EXPECT_TRUE(K.calls.empty());
}

} // namespace
