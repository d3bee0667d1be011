// Each fault of RAVIK_SIM_FAULT.
#include "sim_support.h"
#include "driver_calls.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Connect is answered with the version, Keep_alive with a frame equal to itself.
const Bytes Connect = {0xAC, 0x00, 0xAD};
const Bytes Keep_alive = {0xAC, 0x03, 0xAD};

TEST(SimFaults, ChangeWhatTheDeviceAnswers)
{
    struct Row {
        const char* fault;
        std::vector<Bytes> host; // written one after another
        Bytes device;
    };
    const Row rows[] = {
        {"", {Connect, {0xC1}}, {0xAC, 0x00, 0x05, 0x01, 0xAD, 'C', 'K'}},
        {"silent", {Connect, {0xC1}, Keep_alive}, {}},
        {"silent=can", {Connect, {0xC1}, Keep_alive}, {'C', 'K'}},
        {"version=0104", {Connect}, {0xAC, 0x00, 0x04, 0x01, 0xAD}},
        {"version=ACAD", {Connect}, {0xAC, 0x00, 0xAE, 0xAD, 0xAE, 0xAC, 0xAD}},
        {"drop=2", {Keep_alive, Keep_alive, Keep_alive, Keep_alive}, {0xAC, 0x03, 0xAD, 0xAC, 0x03, 0xAD}},
        {"drop=1", {Connect, {0xC1}}, {}},
        {"drop=2", {{0xC1}, {0xC1}, {0xC1}}, {'C', 'K', 'C', 'K'}},
        {"drop=3,version=0104", {Connect, Connect, Connect},
            {0xAC, 0x00, 0x04, 0x01, 0xAD, 0xAC, 0x00, 0x04, 0x01, 0xAD}},
        {"drop=x,bogus,version=1", {Connect}, {0xAC, 0x00, 0x05, 0x01, 0xAD}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        Fresh_world({{"RAVIK_SIM_FAULT", row.fault}});
        FT_HANDLE h = Open(0);
        Bytes got;
        for (const Bytes& message : row.host) {
            Send(h, message);
            const Bytes part = Received(h);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, row.device);
    }
}

TEST(SimFaults, CorruptAltersEveryNthDeviceByte)
{
    // The count runs on from one answer to the next: n=7 changes the bytes at index 6 and 13 of
    // the 20, though no single answer is longer than 5 bytes.
    for (uint32_t n : {1u, 3u, 7u}) {
        SCOPED_TRACE(n);
        Fresh_world({{"RAVIK_SIM_FAULT", "corrupt=" + std::to_string(n)}});
        FT_HANDLE h = Open(0);
        Bytes clean, got;
        for (int i = 0; i < 4; ++i) {
            Send(h, Connect);
            clean.insert(clean.end(), {0xAC, 0x00, 0x05, 0x01, 0xAD});
            const Bytes part = Received(h);
            got.insert(got.end(), part.begin(), part.end());
        }
        // Corruption changes bytes but may not add or remove them, or the comparison by index
        // below would mean nothing.
        ASSERT_EQ(got.size(), clean.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i] != clean[i], (i + 1) % n == 0) << "byte " << i;
    }
}

TEST(SimFaults, InjectedBytesPassUnharmed)
{
    // Each of these faults alone would spoil an answer from the firmware, so the raw bytes
    // arriving whole shows that injection passes by all three.
    Fresh_world({{"RAVIK_SIM_FAULT", "silent,corrupt=1,drop=1"}});
    FT_HANDLE h = Open(0);
    const Bytes raw = {0xAC, 0x00, 0x05, 0x01, 0xAD};
    ravik_sim_inject(0, raw.data(), raw.size());
    EXPECT_EQ(Received(h), raw);
}

TEST(SimFaults, FailMakesThatEntryPointReturnFour)
{
    const std::vector<Handle_call> calls = Handle_calls();
    // The calls that take no handle are named here by hand; the others come from Handle_calls, so
    // a call added to that list is tested here too.
    std::vector<std::string> names = {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList", "FT_Open"};
    for (const Handle_call& e : calls) names.push_back(e.name);
    for (const std::string& failing : names) {
        SCOPED_TRACE(failing);
        Fresh_world({{"RAVIK_SIM_FAULT", "fail=" + failing}});
        uint32_t count = 0;
        FT_DEVICE_LIST_INFO_NODE node;
        EXPECT_EQ(
            FT_CreateDeviceInfoList(&count), failing == "FT_CreateDeviceInfoList" ? FT_IO_ERROR : FT_OK);
        EXPECT_EQ(
            FT_GetDeviceInfoList(&node, &count), failing == "FT_GetDeviceInfoList" ? FT_IO_ERROR : FT_OK);
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_Open(0, &h), failing == "FT_Open" ? FT_IO_ERROR : FT_OK);
        // Without a handle the remaining calls would fail for that reason and show nothing about
        // the fault.
        if (failing == "FT_Open") continue;
        for (const Handle_call& e : calls)
            EXPECT_EQ(e.call(h), e.name == failing ? FT_IO_ERROR : FT_OK) << e.name;
    }
    Fresh_world({{"RAVIK_SIM_FAULT", "fail=FT_SetBaudRate,fail=FT_Purge"}});
    FT_HANDLE h = Open(0);
    EXPECT_EQ(FT_SetBaudRate(h, 500000), FT_IO_ERROR);
    EXPECT_EQ(FT_Purge(h, 3), FT_IO_ERROR);
    EXPECT_EQ(FT_SetDtr(h), FT_OK);
    // Entry 0 is the open, so entry 1 is the baud rate call: a forced failure is logged with its
    // arguments and status 4.
    const auto log = Log_lines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], "FT_SetBaudRate 0 500000 = 4");
}

// Expects an error other than an invalid handle from each handle call and from a new open: the
// handle is still known, but the device behind it is gone. Which error it is stays open. The new
// open is of device 0, so that must be the device the caller unplugged.
void Expect_gone(FT_HANDLE h)
{
    for (const Handle_call& e : Handle_calls()) {
        const FT_STATUS s = e.call(h);
        EXPECT_NE(s, FT_OK) << e.name;
        EXPECT_NE(s, FT_INVALID_HANDLE) << e.name;
    }
    FT_HANDLE again = nullptr;
    const FT_STATUS s = FT_Open(0, &again);
    EXPECT_NE(s, FT_OK);
    EXPECT_NE(s, FT_INVALID_HANDLE);
}

TEST(SimFaults, UnplugAfterSecondsFromTheFirstOpen)
{
    Fresh_world({{"RAVIK_SIM_FAULT", "unplug=2"}});
    ravik_sim_advance(10000 * Ms_ns); // the count starts at the first open, not at load
    FT_HANDLE h = Open(0);
    // 1000 ms, a reopen and 900 ms make 1900 ms since the first open, just under the 2 s limit,
    // and the next 200 ms pass it. Had the reopen restarted the count, only 1100 ms would have
    // gone by and the device would still answer.
    ravik_sim_advance(1000 * Ms_ns);
    FT_Close(h);
    h = Open(0);
    ravik_sim_advance(900 * Ms_ns);
    Send(h, Keep_alive);
    EXPECT_EQ(Received(h), Keep_alive);
    ravik_sim_advance(200 * Ms_ns);
    Expect_gone(h);
}

TEST(SimFaults, UnplugNowFromTheControlInterface)
{
    Fresh_world();
    FT_HANDLE h = Open(0);
    ASSERT_EQ(FT_SetTimeouts(h, 5000, 5000), FT_OK);
    ravik_sim_unplug(0);
    Expect_gone(h);
    EXPECT_EQ(ravik_sim_is_open(0), 1) << "the program never closed it";
}

} // namespace
