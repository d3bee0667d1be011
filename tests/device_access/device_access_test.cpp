// Device access against the simulated interface, common to both flavours.
#include "device_access.h"
#include "ravik_sim.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

using namespace ravik::device_access;

using Lines = std::vector<std::string>;

TEST(DeviceAccess, ListsEveryDeviceWithItsOwnDescription)
{
    Sim_fixture sim;
    sim.start(3);
    ASSERT_EQ(Enumerate_devices(), 3);
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(Device_description(i), nullptr);
        EXPECT_GT(std::strlen(Device_description(i)), 0u);
        names.insert(Device_description(i));
    }
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(Device_description(3), nullptr);
    EXPECT_EQ(Device_description(-1), nullptr);
}

TEST(DeviceAccess, ChoosesADeviceByIndexSerialOrDescription)
{
    Sim_fixture sim;
    sim.start(3);
    ASSERT_EQ(Enumerate_devices(), 3);
    ASSERT_NE(Device_serial(1), nullptr);
    const std::string serial = Device_serial(1), description = Device_description(2);
    EXPECT_FALSE(serial.empty());
    EXPECT_EQ(Device_serial(3), nullptr);
    struct Row {
        std::string selector;
        int32_t index; // -1: refused
        const char* error_part;
    } rows[] = {
        {"1", 1, ""},
        {"index:2", 2, ""},
        {"serial:" + serial, 1, ""},
        {description, 2, ""},
        {"3", -1, "no interface 3; listed: 0 ("},
        {"index:x", -1, "no interface x"},
        {"serial:NOPE", -1, "no interface has serial number 'NOPE'; listed: "},
        {"can0", -1, "no interface has description 'can0'"},
        {"", -1, "no interface has description ''"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.selector);
        const Device_choice choice = Choose_device(row.selector);
        EXPECT_EQ(row.index, choice.index);
        EXPECT_NE(std::string::npos, choice.error.find(row.error_part)) << choice.error;
        if (row.index < 0) {
            EXPECT_NE(std::string::npos, choice.error.find("serial " + serial));
        }
    }
}

TEST(DeviceAccess, NoDeviceAttachedGivesCountZero)
{
    Sim_fixture sim;
    sim.start(0);
    EXPECT_EQ(Enumerate_devices(), 0);
    EXPECT_FALSE(Open_device(sim.device, 0, Test_flavour));
}

TEST(DeviceAccess, DescriptionsOutliveALaterEnumeration)
{
    Sim_fixture sim;
    sim.start(2);
    ASSERT_EQ(Enumerate_devices(), 2);
    const char* first = Device_description(1);
    const std::string copy = first;
    ASSERT_EQ(Enumerate_devices(), 2);
    EXPECT_EQ(copy, first); // the earlier table is still alive
}

TEST(DeviceAccess, OpenConfiguresTheLinkInOrder)
{
    Sim_fixture sim;
    sim.start(1);
    ASSERT_EQ(Enumerate_devices(), 1);
    const size_t before = sim.log().size();
    ASSERT_TRUE(Open_device(sim.device, 0, Test_flavour));
    const Lines calls = sim.log_after(before);
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0], "FT_Open 0 = 0");
    EXPECT_EQ(calls[1], "FT_SetBaudRate 0 500000 = 0");
    EXPECT_EQ(calls[2], "FT_SetDataCharacteristics 0 8 0 0 = 0");
    EXPECT_EQ(calls[3], "FT_SetTimeouts 0 5000 5000 = 0");
    EXPECT_EQ(calls[4], "FT_SetFlowControl 0 0 0 0 = 0");
    EXPECT_TRUE(ravik_sim_is_open(0));
}

TEST(DeviceAccess, OpenOutOfRangeTouchesNothing)
{
    Sim_fixture sim;
    sim.start(1);
    ASSERT_EQ(Enumerate_devices(), 1);
    const size_t before = sim.log().size();
    EXPECT_FALSE(Open_device(sim.device, 1, Test_flavour));
    EXPECT_FALSE(Open_device(sim.device, -1, Test_flavour));
    EXPECT_TRUE(sim.log_after(before).empty());
}

TEST(DeviceAccess, FailingConfigurationClosesTheDeviceAgain)
{
    for (const char* fault : {"fail=FT_SetBaudRate", "fail=FT_SetTimeouts", "fail=FT_SetFlowControl"}) {
        SCOPED_TRACE(fault);
        Sim_fixture sim;
        sim.start(1, fault);
        ASSERT_EQ(Enumerate_devices(), 1);
        EXPECT_FALSE(Open_device(sim.device, 0, Test_flavour));
        EXPECT_FALSE(ravik_sim_is_open(0));
        EXPECT_EQ(sim.log().back(), "FT_Close 0 = 0");
    }
    // Once the fault is gone the next attempt succeeds.
    Sim_fixture sim;
    sim.start(1);
    ASSERT_EQ(Enumerate_devices(), 1);
    EXPECT_TRUE(Open_device(sim.device, 0, Test_flavour));
}

TEST(DeviceAccess, SetLinesSwitchesBothLinesThenReopens)
{
    struct Case {
        bool set;
        Lines calls;
        int lines;
    };
    const Case cases[] = {
        {true,
            {"FT_SetDtr 0 = 0", "FT_SetRts 0 = 0", "FT_Close 0 = 0", "FT_Open 0 = 0",
                "FT_SetEventNotification 0 3 = 0"},
            3},
        {false,
            {"FT_ClrDtr 0 = 0", "FT_ClrRts 0 = 0", "FT_Close 0 = 0", "FT_Open 0 = 0",
                "FT_SetEventNotification 0 3 = 0"},
            0},
    };
    Sim_fixture sim;
    sim.start(1);
    ASSERT_EQ(Enumerate_devices(), 1);
    ASSERT_TRUE(Open_device(sim.device, 0, Test_flavour));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        const size_t before = sim.log().size();
        ASSERT_TRUE(Set_lines(sim.device, c.set));
        EXPECT_EQ(sim.log_after(before), c.calls);
        EXPECT_EQ(ravik_sim_lines(0), c.lines);
        EXPECT_TRUE(ravik_sim_is_open(0));
    }
}

TEST(DeviceAccess, LaterCallsUseTheReopenedHandle)
{
    Sim_fixture sim;
    ASSERT_NO_FATAL_FAILURE(sim.open(2, 1));
    const FT_HANDLE before = Device_handle(sim.device);
    ASSERT_TRUE(Set_lines(sim.device, true));
    const FT_HANDLE after = Device_handle(sim.device);
    EXPECT_NE(after, nullptr);
    EXPECT_NE(after, before);
    // The old handle is dead; the slot's new one works.
    uint32_t available = 0;
    EXPECT_EQ(Driver.FT_GetQueueStatus(before, &available), FT_INVALID_HANDLE);
    EXPECT_EQ(Device_queue_status(sim.device, &available), FT_OK);
    const size_t logged = sim.log().size();
    const uint8_t greeting = 0xC1;
    uint32_t written = 0;
    EXPECT_EQ(Device_write(sim.device, &greeting, 1, &written), FT_OK);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(sim.log_after(logged), Lines {"FT_Write 1 C1 = 0"});
}

TEST(DeviceAccess, CloseForgetsTheHandle)
{
    Sim_fixture sim;
    ASSERT_NO_FATAL_FAILURE(sim.open(1, 0));
    EXPECT_EQ(Device_close(sim.device), FT_OK);
    EXPECT_FALSE(ravik_sim_is_open(0));
    EXPECT_EQ(Device_handle(sim.device), nullptr);
    uint32_t available = 0;
    EXPECT_NE(Device_queue_status(sim.device, &available), FT_OK);
    EXPECT_EQ(Device_reopen(sim.device), FT_OK);
    EXPECT_TRUE(ravik_sim_is_open(0));
}

// A worker polling the device while another thread switches the lines never
// sees a closed handle: every poll succeeds.
TEST(DeviceAccess, PollingDuringSetLinesNeverUsesAClosedHandle)
{
    Sim_fixture sim;
    ASSERT_NO_FATAL_FAILURE(sim.open(1, 0));
    std::atomic<bool> stop {false};
    std::atomic<int> failures {0};
    std::thread poller([&] {
        while (!stop) {
            uint32_t available = 0;
            if (Device_queue_status(sim.device, &available) != FT_OK) ++failures;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(Set_lines(sim.device, i % 2 == 0));
    stop = true;
    poller.join();
    EXPECT_EQ(failures.load(), 0);
}

// Bytes counted before a reopen are gone after it: the read takes only what
// is there at that moment and never waits for the dropped ones.
TEST(DeviceAccess, ReadWaitingTakesOnlyWhatIsThere)
{
    Sim_fixture sim;
    ASSERT_NO_FATAL_FAILURE(sim.open(1, 0));
    const uint8_t greeting = 0xC1;
    uint32_t n = 0;
    ASSERT_EQ(Device_write(sim.device, &greeting, 1, &n), FT_OK);
    ravik_sim_advance(5'000'000); // past the chip's latency timer
    uint32_t available = 0;
    ASSERT_EQ(Device_queue_status(sim.device, &available), FT_OK);
    ASSERT_EQ(available, 2u); // 'C', 'K'
    ASSERT_TRUE(Set_lines(sim.device, true));
    const size_t before = sim.log().size();
    uint8_t reply[2] = {};
    EXPECT_EQ(Device_read_waiting(sim.device, reply, sizeof reply, &n), FT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(sim.log_after(before).empty()); // no read asked for bytes that are not there
    ASSERT_EQ(Device_write(sim.device, &greeting, 1, &n), FT_OK);
    ravik_sim_advance(5'000'000);
    EXPECT_EQ(Device_read_waiting(sim.device, reply, sizeof reply, &n), FT_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(reply[0], 'C');
}

// A driver with the sixteen required entry points and none of the optional
// ones: the chip-timing calls reach stubs whose status is ignored, and the
// device opens and switches its lines as with any driver.
TEST(DeviceAccess, DriverWithoutTheOptionalEntryPointsStillOpens)
{
    ASSERT_TRUE(Load_driver_from(REQUIRED_DRIVER_PATH));
    EXPECT_FALSE(Driver.resolved.FT_SetLatencyTimer);
    EXPECT_FALSE(Driver.resolved.FT_SetChars);
    EXPECT_TRUE(Driver.resolved.FT_ClrRts);
    ASSERT_EQ(Enumerate_devices(), 1);
    Device device;
    ASSERT_TRUE(Open_device(device, 0, Test_flavour));
    const FT_HANDLE handle = Device_handle(device);
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(Set_lines(device, true));
    EXPECT_EQ(Driver.FT_SetLatencyTimer(handle, 1), FT_OTHER_ERROR);
    EXPECT_EQ(Driver.FT_SetChars(handle, 0xAD, 1, 0, 0), FT_OTHER_ERROR);
}

// The chip's own timer (16 ms here) would hold a short reply back; the 1 ms
// asked for at open still holds after the reopen inside Set_lines.
TEST(DeviceAccess, RepliesComeWithinTheTimerAskedForAtOpen)
{
    Sim_fixture sim;
    ASSERT_NO_FATAL_FAILURE(sim.open(1, 0, {{"RAVIK_SIM_LATENCY", "16"}}));
    ASSERT_TRUE(Set_lines(sim.device, true));
    const uint8_t greeting = 0xC1;
    uint32_t n = 0;
    ASSERT_EQ(Device_write(sim.device, &greeting, 1, &n), FT_OK);
    ravik_sim_advance(2'000'000); // wire time of three bytes and the 1 ms timer
    uint32_t available = 0;
    EXPECT_EQ(Device_queue_status(sim.device, &available), FT_OK);
    EXPECT_EQ(available, 2u); // 'C', 'K'
}
