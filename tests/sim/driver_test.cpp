// Listing, handles, settings, the call log and the control calls.
#include "sim_support.h"
#include "driver_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace {

TEST(SimListing, ReportsEachConfiguredDeviceWithItsOwnDescription)
{
    struct Row {
        const char* devices;
        uint32_t count;
    };
    // An empty value and an unreadable one both give one device, while "0" is taken at its word
    // and lists none.
    for (const Row& row : {Row {"0", 0}, Row {"1", 1}, Row {"3", 3}, Row {"", 1}, Row {"junk", 1}}) {
        SCOPED_TRACE(row.devices);
        Fresh_world({{"RAVIK_SIM_DEVICES", row.devices}});
        // Starting from 99 makes the check below fail if the call leaves the count unwritten.
        uint32_t count = 99;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        ASSERT_EQ(count, row.count);
        // One node more than there are devices, filled with 0xEE, so that the last check in the
        // loop sees a write past the end. With no devices the pointer passed is still not null.
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count + 1);
        std::memset(nodes.data(), 0xEE, nodes.size() * sizeof nodes[0]);
        uint32_t listed = 0;
        ASSERT_EQ(FT_GetDeviceInfoList(nodes.data(), &listed), FT_OK);
        EXPECT_EQ(listed, count);
        // Sets drop duplicates, so a size equal to the count proves that no two devices share a
        // description or a serial number.
        std::set<std::string> descriptions, serials;
        for (uint32_t i = 0; i < count; ++i) {
            descriptions.insert(nodes[i].Description);
            serials.insert(nodes[i].SerialNumber);
            EXPECT_EQ(nodes[i].Flags, 0u);
        }
        EXPECT_EQ(descriptions.size(), count);
        EXPECT_EQ(serials.size(), count);
        if (count > 0) { EXPECT_STREQ(nodes[0].Description, "RAVIK USB-CAN A"); }
        EXPECT_EQ(nodes[count].Flags, 0xEEEEEEEEu) << "wrote past the devices";
    }
}

// Serial numbers as given (the default pattern for the rest, at most 15
// characters), and the listing's order: FT_Open(i) opens the device listed
// at i, which keeps its serial number and location; an order that is not
// one of all devices is ignored.
TEST(SimListing, SerialNumbersAndOrderFollowTheDevice)
{
    struct Row {
        const char* serials;
        const char* order;
        std::vector<std::string> listed; // serial numbers in listing order
        std::vector<int> devices;        // the device each position opens
    };
    const Row rows[] = {
        {"A1,B2,C3", "", {"A1", "B2", "C3"}, {0, 1, 2}},
        {"A1", "2,0,1", {"RVK0000C", "A1", "RVK0000B"}, {2, 0, 1}},
        {",,X", "reverse", {"X", "RVK0000B", "RVK0000A"}, {2, 1, 0}},
        {"0123456789ABCDEFGH", "", {"0123456789ABCDE", "RVK0000B", "RVK0000C"}, {0, 1, 2}},
        {"", "1,1,0", {"RVK0000A", "RVK0000B", "RVK0000C"}, {0, 1, 2}},
        {"", "0,1", {"RVK0000A", "RVK0000B", "RVK0000C"}, {0, 1, 2}},
        {"", "0,1,3", {"RVK0000A", "RVK0000B", "RVK0000C"}, {0, 1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.serials) + " / " + row.order);
        Fresh_world({{"RAVIK_SIM_DEVICES", "3"}, {"RAVIK_SIM_SERIALS", row.serials}, {"RAVIK_SIM_ORDER", row.order}});
        FT_DEVICE_LIST_INFO_NODE nodes[3];
        uint32_t count = 3;
        ASSERT_EQ(FT_GetDeviceInfoList(nodes, &count), FT_OK);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(nodes[i].SerialNumber, row.listed[size_t(i)]) << i;
            EXPECT_EQ(nodes[i].LocId, 0x1001u + uint32_t(row.devices[size_t(i)])) << i;
            FT_HANDLE h = Open(i);
            EXPECT_EQ(ravik_sim_is_open(row.devices[size_t(i)]), 1) << i;
            EXPECT_EQ(FT_Close(h), FT_OK);
        }
    }
}

TEST(SimListing, NullArgumentsAreRejected)
{
    Fresh_world({{"RAVIK_SIM_DEVICES", "2"}});
    uint32_t count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetDeviceInfoList(nullptr, &count), FT_INVALID_PARAMETER);
    FT_DEVICE_LIST_INFO_NODE nodes[2];
    EXPECT_EQ(FT_GetDeviceInfoList(nodes, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Open(0, nullptr), FT_INVALID_PARAMETER);
}

TEST(SimHandles, OpenStatuses)
{
    Fresh_world({{"RAVIK_SIM_DEVICES", "2"}});
    FT_HANDLE h = nullptr;
    // With two devices the valid indexes are 0 and 1, so -1 and 2 lie just outside either end.
    EXPECT_EQ(FT_Open(-1, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(2, &h), FT_DEVICE_NOT_FOUND);
    FT_HANDLE a = Open(0);
    EXPECT_EQ(FT_Open(0, &h), FT_DEVICE_NOT_OPENED) << "the chip is exclusive";
    FT_HANDLE b = Open(1);
    EXPECT_NE(a, b);
    EXPECT_EQ(ravik_sim_is_open(0), 1);
    EXPECT_EQ(FT_Close(a), FT_OK);
    EXPECT_EQ(ravik_sim_is_open(0), 0);
    FT_HANDLE c = Open(0);
    EXPECT_NE(c, a) << "handle values are never reused";
    EXPECT_NE(c, b);

    FT_DEVICE_LIST_INFO_NODE nodes[2];
    uint32_t count = 0;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &count), FT_OK);
    EXPECT_EQ(nodes[0].Flags, 1u);
    EXPECT_EQ(nodes[0].ftHandle, c);

    // The reset ends handle c as well: closing it below is refused although device 0 is open again
    // under d.
    ravik_sim_reset();
    FT_HANDLE d = Open(0);
    EXPECT_NE(d, c) << "not even across a reset";
    EXPECT_EQ(FT_Close(c), FT_INVALID_HANDLE);
}

TEST(SimHandles, EveryCallOnAClosedOrUnknownHandleIsInvalid)
{
    Fresh_world();
    FT_HANDLE closed = Open(0);
    ASSERT_EQ(FT_Close(closed), FT_OK);
    FT_HANDLE unknown = reinterpret_cast<FT_HANDLE>(uintptr_t(0x1234));
    // The first handle was once real, the second did not come from FT_Open and the third is null.
    // Each listed call must give the same status for all three.
    for (const auto& [name, call] : Handle_calls()) {
        EXPECT_EQ(call(closed), FT_INVALID_HANDLE) << name;
        EXPECT_EQ(call(unknown), FT_INVALID_HANDLE) << name;
        EXPECT_EQ(call(nullptr), FT_INVALID_HANDLE) << name;
    }
    EXPECT_EQ(ravik_sim_host_written(0, nullptr, 0), 0u) << "nothing reached the device";
}

TEST(SimLog, OneLinePerCallInCallOrder)
{
    Fresh_world();
    uint32_t count = 0;
    FT_DEVICE_LIST_INFO_NODE node;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(FT_GetDeviceInfoList(&node, &count), FT_OK);
    FT_HANDLE h = Open(0);
    FT_SetBaudRate(h, 500000);
    FT_SetDataCharacteristics(h, 8, 0, 0);
    FT_SetTimeouts(h, 5000, 5000);
    FT_SetFlowControl(h, 0, 0, 0);
    FT_SetDtr(h);
    FT_SetRts(h);
    FT_ClrDtr(h);
    FT_ClrRts(h);
    FT_SetLatencyTimer(h, 16);
    FT_Purge(h, 3);
    // A connect frame, answered with five bytes. The 16 ms latency timer set above holds them
    // back, hence the step of 20 ms before they are counted.
    Send(h, {0xAC, 0x00, 0xAD});
    ravik_sim_advance(20 * Ms_ns); // past the latency timer
    // Waiting calls FT_GetQueueStatus, which has no line in the expected list: the log leaves that
    // call out.
    EXPECT_EQ(Waiting(h), 5u);
    uint8_t buffer[8];
    uint32_t got = 0;
    FT_Read(h, buffer, 5, &got);
    FT_Close(h);
    // The write on the closed handle is logged without its data byte, and the open fails with 2
    // because this world has one device.
    FT_Write(h, buffer, 1, &got);
    FT_Open(3, &h);
    // Each line is the call, its arguments and, after the equals sign, the status; bytes are two
    // hex digits each. The long-run log test in firmware_test.cpp works out byte counts from the
    // FT_Write lines, so a change of format must be made there too.
    const std::vector<std::string> expected = {
        "FT_CreateDeviceInfoList = 0",
        "FT_GetDeviceInfoList = 0",
        "FT_Open 0 = 0",
        "FT_SetBaudRate 0 500000 = 0",
        "FT_SetDataCharacteristics 0 8 0 0 = 0",
        "FT_SetTimeouts 0 5000 5000 = 0",
        "FT_SetFlowControl 0 0 0 0 = 0",
        "FT_SetDtr 0 = 0",
        "FT_SetRts 0 = 0",
        "FT_ClrDtr 0 = 0",
        "FT_ClrRts 0 = 0",
        "FT_SetLatencyTimer 0 16 = 0",
        "FT_Purge 0 3 = 0",
        "FT_Write 0 AC 00 AD = 0",
        "FT_Read 0 AC 00 05 01 AD = 0",
        "FT_Close 0 = 0",
        "FT_Write 0 = 1",
        "FT_Open 3 = 2",
    };
    EXPECT_EQ(Log_lines(), expected);
    ravik_sim_reset();
    EXPECT_TRUE(Log_lines().empty()) << "a reset clears the log";
}

TEST(SimSettings, LinesAndLatencySurviveCloseAndReopen)
{
    Fresh_world();
    FT_HANDLE h = Open(0);
    // DTR is bit 0 and RTS is bit 1, so the value goes 0, 1, 3 and, once DTR is cleared, 2.
    EXPECT_EQ(ravik_sim_lines(0), 0);
    FT_SetDtr(h);
    EXPECT_EQ(ravik_sim_lines(0), 1);
    FT_SetRts(h);
    EXPECT_EQ(ravik_sim_lines(0), 3);
    // Replaces the 0 that Fresh_world sets. After the reopen an injected byte is hidden at first
    // and readable 250 ms later, which shows that the 200 ms outlived the handle.
    FT_SetLatencyTimer(h, 200);
    FT_Close(h);
    EXPECT_EQ(ravik_sim_lines(0), 3);
    h = Open(0);
    EXPECT_EQ(ravik_sim_lines(0), 3);
    FT_ClrDtr(h);
    EXPECT_EQ(ravik_sim_lines(0), 2);
    const uint8_t one = 0x55;
    ravik_sim_inject(0, &one, 1);
    EXPECT_EQ(Waiting(h), 0u) << "the latency timer set before the close still holds the byte";
    ravik_sim_advance(250 * Ms_ns);
    EXPECT_EQ(Waiting(h), 1u);
    // A device that does not exist gives -1, which keeps it apart from a device with both lines
    // low, which gives 0.
    EXPECT_EQ(ravik_sim_lines(7), -1);
}

TEST(SimPort, DeviceBytesAreLostWhileClosedAndOnPurge)
{
    Fresh_world();
    const Bytes hello = {1, 2, 3};
    ravik_sim_inject(0, hello.data(), hello.size());
    FT_HANDLE h = Open(0);
    EXPECT_EQ(Waiting(h), 0u) << "sent while nobody listened";
    // The three bytes of this answer are counted but not read, so that the close has something to
    // throw away.
    Send(h, {0xAC, 0x03, 0xAD});
    EXPECT_EQ(Waiting(h), 3u);
    FT_Close(h);
    h = Open(0);
    EXPECT_EQ(Waiting(h), 0u) << "unread bytes go with the handle";
    // The latency is 0 here, so injected bytes can be read without advancing the clock. This round
    // trip shows the port delivers before the purge is tried on the same bytes.
    ravik_sim_inject(0, hello.data(), hello.size());
    EXPECT_EQ(Received(h), hello);
    ravik_sim_inject(0, hello.data(), hello.size());
    ASSERT_EQ(FT_Purge(h, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(Waiting(h), 0u);
}

TEST(SimPort, ReadTakesWhatIsThereWhenTheTimeoutIsZero)
{
    Fresh_world();
    FT_HANDLE h = Open(0);
    // The byte 0xC1 is answered with the letters C and K. A read that asks for 8 bytes then ends
    // with those 2 and still reports FT_OK.
    Send(h, {0xC1});
    uint8_t buffer[8] = {};
    uint32_t got = 99;
    ASSERT_EQ(FT_Read(h, buffer, 8, &got), FT_OK);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buffer[0], 'C');
    EXPECT_EQ(buffer[1], 'K');
    EXPECT_EQ(FT_Read(h, nullptr, 1, &got), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Write(h, buffer, 1, nullptr), FT_INVALID_PARAMETER);
}

TEST(SimControl, HostWrittenCollectsEveryByteSinceReset)
{
    Fresh_world();
    FT_HANDLE h = Open(0);
    // One byte before the close and three after it make the expected 4: the record belongs to the
    // device, not to the handle.
    Send(h, {0xC1});
    FT_Close(h);
    h = Open(0);
    Send(h, {0xAC, 0x03, 0xAD});
    // The call without a buffer returns the size to allocate; the next one fills it.
    Bytes all(ravik_sim_host_written(0, nullptr, 0));
    ASSERT_EQ(ravik_sim_host_written(0, all.data(), all.size()), 4u);
    EXPECT_EQ(all, (Bytes {0xC1, 0xAC, 0x03, 0xAD}));
    uint8_t first = 0;
    EXPECT_EQ(ravik_sim_host_written(0, &first, 1), 4u) << "the total, whatever fits";
    EXPECT_EQ(first, 0xC1);
    ravik_sim_reset();
    EXPECT_EQ(ravik_sim_host_written(0, nullptr, 0), 0u);
}

TEST(SimControl, ResetRereadsTheEnvironment)
{
    Fresh_world({{"RAVIK_SIM_DEVICES", "2"}});
    FT_HANDLE h = Open(1);
    // The variables change while the old world is running, without Fresh_world, so the reset
    // itself has to pick them up.
    test_support::Set_variable("RAVIK_SIM_DEVICES", "4");
    test_support::Set_variable("RAVIK_SIM_FAULT", "version=0104");
    ravik_sim_reset();
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(FT_SetDtr(h), FT_INVALID_HANDLE) << "handles die with the old world";
    EXPECT_EQ(ravik_sim_is_open(1), 0);
    // Index 3 is valid only under the new count of 4. The answer carries version 0104 low byte
    // first, as 04 01.
    h = Open(3);
    Send(h, {0xAC, 0x00, 0xAD});
    EXPECT_EQ(Received(h), (Bytes {0xAC, 0x00, 0x04, 0x01, 0xAD}));
}

TEST(SimControl, BadDeviceNumbersAreHarmless)
{
    Fresh_world();
    uint8_t b[4];
    // Without a device setting the world has device 0 alone, so 1 is the first number past the
    // end.
    for (int dev : {-1, 1, 1000}) {
        EXPECT_EQ(ravik_sim_flash(dev, b, sizeof b), 0u);
        EXPECT_EQ(ravik_sim_host_written(dev, b, sizeof b), 0u);
        ravik_sim_inject(dev, b, sizeof b);
        ravik_sim_unplug(dev);
        EXPECT_EQ(ravik_sim_lines(dev), -1);
        EXPECT_EQ(ravik_sim_is_open(dev), 0);
    }
    // This world sends no traffic, so no record has this sequence number and its time is 0.
    EXPECT_EQ(ravik_sim_delivery_ns(12345), 0u);
}

} // namespace
