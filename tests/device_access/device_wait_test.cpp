// Waiting for a device: the driver's event ends a wait at once, a driver
// without notification is polled, and every timed wait rounds up to the
// timer granularity (run once without it and once at Windows' 15.625 ms).
#include "device_event.h"
#include "eventually.h"
#include "timed_wait.h"
#include "ravik_sim.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <dirent.h>
#endif

using namespace std::chrono_literals;
using namespace ravik::device_access;

namespace {

using Clock = std::chrono::steady_clock;

// Far longer than any wait that ends on a signal, however loaded the machine.
constexpr auto Never_reached = 20s;

Clock::duration Waited(Device& device, Clock::duration until, Clock::duration poll)
{
    const auto start = Clock::now();
    Device_wait(device, start + until, poll);
    return Clock::now() - start;
}

// How long an unbounded wait lasted while `act` ran 20 ms into it, on another
// thread.
template<class Act> Clock::duration Waited_while(Device& device, Act act)
{
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        act();
    });
    const Clock::duration waited = Waited(device, Never_reached, Never_reached);
    other.join();
    return waited;
}

#ifdef __linux__
// The simulated driver's threads running in this process, by their name.
int Driver_threads()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (const dirent* task = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "ravik-sim") ++count;
    }
    closedir(tasks);
    return count;
}
#endif

} // namespace

TEST(TimedWait, RoundsUpToTheGranularity)
{
    const std::chrono::nanoseconds g = Timer_granularity();
    EXPECT_EQ(g, std::chrono::microseconds(EXPECTED_GRANULARITY_US)); // as the environment asks
    struct Row {
        std::chrono::nanoseconds wait, rounded;
    } rows[] = {
        {0ns, 0ns},
        {-5ms, -5ms},
        {1ns, g.count() ? g : 1ns},
        {1ms, g > 1ms ? g : 1ms},
        {g + 1ns, g.count() ? 2 * g : 1ns},
    };
    for (const Row& r : rows) EXPECT_EQ(Timer_rounded(r.wait), r.rounded) << r.wait.count();
    const auto start = Clock::now();
    Timed_sleep(1ms);
    EXPECT_GE(Clock::now() - start, std::max<Clock::duration>(g, 1ms));
}

TEST(DeviceWait, TimedWaitsLastTheirRoundedTime)
{
    Sim_fixture sim;
    sim.open(2, 1);
    ASSERT_TRUE(Device_notifies(sim.device));
    const auto g = Timer_granularity();
    EXPECT_GE(Waited(sim.device, 2ms, 1h), std::max<Clock::duration>(g, 2ms));
}

// A signal ends the wait at once, whether it comes before the wait or during
// it: a wake from another thread, or the driver's event when the chip hands
// bytes to the host.
TEST(DeviceWait, SignalsEndTheWaitAtOnce)
{
    Sim_fixture sim;
    sim.open(2, 1);
    ASSERT_TRUE(Device_notifies(sim.device));
    Device_wake(sim.device);
    EXPECT_LT(Waited(sim.device, Never_reached, Never_reached), Never_reached / 2);

    EXPECT_LT(Waited_while(sim.device, [&] { Device_wake(sim.device); }), Never_reached / 2);

    const uint8_t frame[3] = {0xAC, 0x03, 0xAD};
    EXPECT_LT(Waited_while(sim.device, [&] { ravik_sim_inject(1, frame, sizeof frame); }), Never_reached / 2);
    uint32_t available = 0;
    EXPECT_EQ(Device_queue_status(sim.device, &available), FT_OK);
    EXPECT_EQ(available, 3u);

    EXPECT_LT(Waited_while(sim.device, [&] { ravik_sim_unplug(1); }), Never_reached / 2);
    EXPECT_TRUE(Device_gone(Device_queue_status(sim.device, &available)));
}

// A chip without a latency timer hands every byte over as it arrives.
TEST(DeviceWait, WithoutALatencyTimerEachByteWakesTheWait)
{
    Sim_fixture sim;
    sim.open(2, 1);
    ASSERT_EQ(Driver.FT_SetLatencyTimer(Device_handle(sim.device), 0), FT_OK);
    const uint8_t frame[3] = {0xAC, 0x03, 0xAD};
    EXPECT_LT(Waited_while(sim.device, [&] { ravik_sim_inject(1, frame, sizeof frame); }), Never_reached / 2);
}

// The chip's handovers are signalled at their time while nobody calls the
// driver: the answer to a write, which moves the chip's next handover from
// never to soon, by each way a packet goes to the host, every time, none
// lost. The event is waited on without Device_wait's cap on event waits.
TEST(DeviceWait, EveryHandoverIsSignalledWithNobodyCalling)
{
    struct Row {
        const char* name;
        uint8_t latency_ms;
        bool event_char; // 0xAD, the frame's end
    };
    const Row rows[] = {
        {"the event character", 1, true},
        {"the latency timer", 16, false},
        {"no latency timer: each byte on its own", 0, false},
    };
    const uint8_t frame[3] = {0xAC, 0x03, 0xAD}; // answered with the same frame
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sim_fixture sim;
        sim.open(2, 1, {{"RAVIK_SIM_BAUD", "500000"}});
        const FT_HANDLE h = Device_handle(sim.device);
        ASSERT_EQ(Driver.FT_SetLatencyTimer(h, row.latency_ms), FT_OK);
        ASSERT_EQ(Driver.FT_SetChars(h, 0xAD, row.event_char ? 1 : 0, 0, 0), FT_OK);
        Device_event event;
        ASSERT_EQ(Driver.FT_SetEventNotification(h, FT_EVENT_RXCHAR, event.Parameter()), FT_OK);
        for (int round = 0; round < 3; ++round) {
            uint32_t written = 0;
            ASSERT_EQ(Device_write(sim.device, frame, sizeof frame, &written), FT_OK);
            uint32_t available = 0;
            while (available < sizeof frame) {
                const auto start = Clock::now();
                event.Wait(Never_reached);
                ASSERT_LT(Clock::now() - start, Never_reached / 2) << "round " << round;
                ASSERT_EQ(Device_queue_status(sim.device, &available), FT_OK);
            }
            uint8_t reply[8] = {};
            uint32_t got = 0;
            ASSERT_EQ(Device_read_waiting(sim.device, reply, sizeof reply, &got), FT_OK);
            EXPECT_EQ(std::vector<uint8_t>(reply, reply + got), std::vector<uint8_t>(frame, frame + 3));
        }
    }
}

// Without the driver's event the wait lasts no longer than the poll.
TEST(DeviceWait, DriverWithoutNotificationIsPolled)
{
    Sim_fixture sim;
    sim.start(2, "fail=FT_SetEventNotification");
    ASSERT_EQ(Enumerate_devices(), 2);
    ASSERT_TRUE(Open_device(sim.device, 1, Test_flavour));
    EXPECT_FALSE(Device_notifies(sim.device));
    EXPECT_LT(Waited(sim.device, Never_reached, 1ms), Never_reached / 2);
}

// A device closed after its unplug frees its event, though the close fails:
// the driver must not signal it afterwards. The next notification the driver
// gives (device 0's bytes) comes from a pass over every device.
TEST(DeviceWait, AnUnpluggedDeviceClosedIsSignalledNoMore)
{
    constexpr int Unplugged = 20;
    Sim_fixture sim;
    sim.open(1 + Unplugged, 0);
    ASSERT_TRUE(Device_notifies(sim.device));
    const uint8_t frame[3] = {0xAC, 0x03, 0xAD};
    for (int index = 1; index <= Unplugged; ++index) {
        {
            auto unplugged = std::make_unique<Device>();
            ASSERT_TRUE(Open_device(*unplugged, index, Test_flavour));
            ASSERT_TRUE(Device_notifies(*unplugged));
            ravik_sim_unplug(index);
        } // closed and freed, most often before the driver noticed the unplug
        ravik_sim_inject(0, frame, sizeof frame);
        EXPECT_LT(Waited(sim.device, Never_reached, Never_reached), Never_reached / 2);
        uint8_t bytes[sizeof frame];
        uint32_t got = 0;
        ASSERT_EQ(Device_read(sim.device, bytes, sizeof bytes, &got), FT_OK);
        EXPECT_EQ(got, sizeof frame);
    }
}

// The driver's thread ends with the host's last close, before that close
// returns: a program that ends right after it leaves none of the driver's
// threads running (Wine can crash a process that ends with one running).
TEST(DeviceWait, TheLastCloseEndsTheDriversThreadBeforeItReturns)
{
#ifndef __linux__
    GTEST_SKIP() << "threads are told by their names in /proc";
#else
    Sim_fixture sim;
    sim.open(2, 1);
    Device other;
    ASSERT_TRUE(Open_device(other, 0, Test_flavour));
    ASSERT_TRUE(Device_notifies(sim.device) && Device_notifies(other));
    ASSERT_TRUE(test_support::Eventually([] { return Driver_threads() == 1; }));
    Device_close(other);
    EXPECT_EQ(Driver_threads(), 1) << "the other device still asks for events";
    Device_close(sim.device);
    EXPECT_EQ(Driver_threads(), 0);
#endif
}
