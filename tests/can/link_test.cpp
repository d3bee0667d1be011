// RAVDLL end to end: the exports against the simulated interface, with the
// link's clock under the test's control.
#include "frame.h"
#include "link_world.h"
#include "ravik_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using namespace ravik::link;

namespace {

// The worker sends these two frames without a command from the host, so the tests have to count
// them in when they compare everything written. The connect frame comes first after a start, and
// the keep-alive follows 30 quiet seconds.
const Bytes& Connect_frame = Wire("connect").frame;
const Bytes& Keep_alive = Wire("keep_alive").frame;

// Uses the library's own encoder, so a comparison with its result checks what was sent and in
// which order, not the encoding itself. The fixed examples from Wire cover the encoding.
Bytes Frame_of(const Bytes& body)
{
    Bytes wire(2 * body.size() + 2);
    wire.resize(Encode_frame(body.data(), body.size(), wire.data()));
    return wire;
}

Bytes Transmit_frame(uint32_t identifier, const Bytes& data)
{
    // Type 02, then the identifier with its lowest byte first: 0x123 becomes 02 23 01 00 00. The
    // flags in bits 30 and 31 travel in the last identifier byte.
    Bytes body {0x02, uint8_t(identifier), uint8_t(identifier >> 8), uint8_t(identifier >> 16),
        uint8_t(identifier >> 24)};
    body.insert(body.end(), data.begin(), data.end());
    return Frame_of(body);
}

using CanLink = Link_world;
using CanStart = Link_world;
using CanLibrary = Link_world;

} // namespace

// ---- construction, names, refusals before a link exists ----

TEST_F(CanLibrary, ConstructListsTheInterfacesAndNamesStayValid)
{
    Sim(2);
    // The count comes from the table that Construct_Commdev builds, so it is 0 before that call
    // even though two interfaces exist.
    EXPECT_EQ(Get_number_connected_device(), 0);
    ASSERT_EQ(Construct_Commdev(), 1);
    EXPECT_EQ(Get_number_connected_device(), 2);
    const char* names[2] = {};
    for (int i = 0; i < 2; ++i) {
        Get_name_device(&names[i], i);
        ASSERT_NE(names[i], nullptr);
        EXPECT_GT(std::strlen(names[i]), 0u);
    }
    EXPECT_STRNE(names[0], names[1]);
    for (int32_t index : {-1, 2, INT32_MIN, INT32_MAX}) {
        // Starts as a real string so that the check can tell a pointer set to null from one left
        // alone.
        const char* name = "untouched";
        Get_name_device(&name, index);
        EXPECT_EQ(name, nullptr) << index;
    }
    Get_name_device(nullptr, 0); // nowhere to store: nothing happens
    // The text is copied before the second construction. names[0] still points into the first
    // table, so the comparison afterwards reads that table and not the new one.
    const std::string first = names[0];
    ASSERT_EQ(Construct_Commdev(), 1);
    EXPECT_EQ(first, names[0]); // the earlier table is still alive
    EXPECT_TRUE(Codes().empty());
}

TEST_F(CanLibrary, ConstructWithNoInterfaceReports3)
{
    Sim(0);
    EXPECT_EQ(Construct_Commdev(), 0);
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_NO_DEVICE});
    EXPECT_EQ(Get_number_connected_device(), 0);
    // A construction that found nothing leaves the library unconstructed, so the start is refused
    // for that reason and not as a failed open.
    Start_Commdev(0);
    EXPECT_EQ(Codes(), (std::vector<int32_t> {RAVDLL_NO_DEVICE, RAVDLL_NOT_CONSTRUCTED}));
}

TEST_F(CanLibrary, CommandsBeforeConstructReport1)
{
    Sim();
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(Send_CAN(0x123, data, 2), 0);
    EXPECT_EQ(Select_line(1), 0);
    EXPECT_EQ(Set_line_status(1), 0);
    EXPECT_EQ(Set_BR(500000), 0);
    Start_Commdev(0);
    Stop_Commdev();
    // Six calls but five codes: the four commands and the start report, while stopping when there
    // is nothing to stop is silent.
    EXPECT_EQ(Codes(), std::vector<int32_t>(5, RAVDLL_NOT_CONSTRUCTED));
    EXPECT_TRUE(Written().empty());
}

TEST_F(CanLibrary, ExportsTolerateMissingCallbacks)
{
    Sim(0);
    // Takes away the fixture's own recorder, so a failure shows in the return values alone and the
    // list of codes stays empty.
    Register_error_event(nullptr);
    Register_resive_event(nullptr);
    EXPECT_EQ(Construct_Commdev(), 0);
    EXPECT_EQ(Send_CAN(1, nullptr, 0), 0);
    EXPECT_TRUE(Codes().empty());
}

TEST_F(CanLibrary, SetBrReportsTheQueueVerdict)
{
    Sim();
    ASSERT_EQ(Construct_Commdev(), 1);
    const uint8_t data[8] = {};
    // No link is started, so nothing empties the queue. After 73 messages of 14 bytes only 2 bytes
    // are free, too few for the bit-timing command with its 3 register bytes.
    for (int i = 0; i < 73; ++i) ASSERT_EQ(Send_CAN(0x200, data, 8), 1) << i;
    EXPECT_EQ(Set_BR(500000), 0);
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_QUEUE_FULL});
}

// ---- start and stop ----

TEST_F(CanStart, ConnectCommandGoesOutAfterTheStartUpWait)
{
    Sim();
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    EXPECT_EQ(ravik_sim_lines(0), 3); // DTR and RTS set
    EXPECT_EQ(ravik_sim_is_open(0), 1);
    // The two-second wait is crossed in two steps. Settle gives the worker time to send too early,
    // so an empty log at one second means that it really waited.
    Advance(1);
    Settle();
    EXPECT_TRUE(Written().empty());
    Advance(1);
    ASSERT_TRUE(Eventually([] { return Saw_code(RAVDLL_CONNECTED); }));
    EXPECT_EQ(Written(), Connect_frame);
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_CONNECTED});
}

TEST_F(CanStart, Refusals)
{
    Sim(2);
    ASSERT_EQ(Construct_Commdev(), 1);
    // An index outside the table is reported like a failed open, and the device list is left as it
    // was.
    for (int32_t index : {2, -1, INT32_MAX}) Start_Commdev(index);
    EXPECT_EQ(Codes(), std::vector<int32_t>(3, RAVDLL_OPEN_FAILED));
    EXPECT_EQ(ravik_sim_is_open(0) + ravik_sim_is_open(1), 0);
}

TEST_F(CanStart, OpenFailureReports4)
{
    // The simulated driver call fails during the open, after the device has been found, so
    // construction succeeds and only the start reports.
    Sim(1, "fail=FT_SetBaudRate");
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_OPEN_FAILED});
    EXPECT_EQ(Send_CAN(1, nullptr, 0), 1); // queued, and discarded by the next start
}

TEST_F(CanStart, WhileRunningReports9AndLeavesTheLinkAlone)
{
    Sim();
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    // The clock has not moved yet, so the link is still in its start-up wait. It already counts as
    // running, and both the second start and the new construction are refused.
    Start_Commdev(0);
    EXPECT_EQ(Construct_Commdev(), 0);
    EXPECT_EQ(Codes(), std::vector<int32_t>(2, RAVDLL_ALREADY_RUNNING));
    Advance(2);
    ASSERT_TRUE(Eventually([] { return Saw_code(RAVDLL_CONNECTED); }));
    EXPECT_EQ(Written(), Connect_frame);
    // A refused call must not have harmed the link, so a frame is sent through it and has to come
    // back.
    const uint8_t data[1] = {0x42};
    ASSERT_EQ(Send_CAN(0x321, data, 1), 1);
    EXPECT_TRUE(Eventually([] { return Records().size() == 1; }));
}

// Codes reported on the host's thread come after the library's own locks are
// released, so an error callback may call the exports itself.
std::atomic<int> Callback_calls {0};
void RAVDLL_CALL Stop_and_restart_on_9(int32_t code)
{
    ++Callback_calls;
    // Ends the recursion: the nested start reports 4, which calls this function again, and that
    // call returns here.
    if (code != RAVDLL_ALREADY_RUNNING) return;
    Stop_Commdev();
    Start_Commdev(5); // reports 4 from inside the callback
}

TEST_F(CanStart, ErrorCallbackMayCallTheExports)
{
    Callback_calls = 0;
    Sim();
    ASSERT_EQ(Construct_Commdev(), 1);
    Register_error_event(Stop_and_restart_on_9);
    Start_Commdev(0);
    Start_Commdev(0); // 9: the callback stops the link
    // The first start reports nothing. The second reports 9, and the start inside the callback
    // reports 4, which makes two calls. A library that held its lock while reporting would hang
    // before this line.
    EXPECT_EQ(Callback_calls.load(), 2);
    EXPECT_FALSE(ravik_sim_is_open(0));
    Register_error_event(nullptr);
}

// The two flags put the threads in a fixed order: the callback reports that it is inside, the host
// then announces its stop, and only after that does the callback call Start_Commdev.
std::atomic<bool> In_callback {false};
std::atomic<bool> Host_stopping {false};
void RAVDLL_CALL Restart_from_callback(uint32_t, const uint8_t*, int32_t, uint32_t)
{
    // exchange returns the former value, so just one call passes even though the traffic goes on
    // and more frames arrive.
    if (In_callback.exchange(true)) return; // the first frame only
    Eventually([] { return Host_stopping.load(); });
    // Let the host's stop take the control lock first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Start_Commdev(0); // refused with 9: the link is being stopped
}

// A callback on the link's thread calling the exports while the host stops
// the link: the stop waits for that thread, which must not wait in turn.
TEST_F(CanStart, StopWhileACallbackStartsTheLink)
{
    In_callback = false;
    Host_stopping = false;
    Sim(1, "", {{"RAVIK_SIM_TRAFFIC", "2000"}});
    Connect();
    Register_resive_event(Restart_from_callback);
    ASSERT_TRUE(Eventually([] { return In_callback.load(); }));
    Host_stopping = true;
    // This stop waits for the link's thread, which is about to call Start_Commdev. If that call
    // waited for the stop to finish, neither could go on and the test would hang here.
    Stop_Commdev();
    EXPECT_FALSE(ravik_sim_is_open(0));
    EXPECT_TRUE(Saw_code(RAVDLL_ALREADY_RUNNING));
    Register_resive_event(nullptr);
}

TEST_F(CanStart, CommandsQueuedBeforeTheStartAreDiscarded)
{
    Sim();
    ASSERT_EQ(Construct_Commdev(), 1);
    const uint8_t data[8] = {};
    // These three commands take 14, 3 and 5 queue bytes. If the start kept them, the 72 commands
    // sent after it, 1008 bytes, would no longer fit into 1024.
    ASSERT_EQ(Send_CAN(0x100, data, 8), 1);
    ASSERT_EQ(Select_line(1), 1);
    ASSERT_EQ(Set_BR(125000), 1);
    Start_Commdev(0);
    // The connect command is queued: 72 CAN commands of 8 data bytes still fit.
    for (int i = 0; i < 72; ++i) ASSERT_EQ(Send_CAN(0x200, data, 8), 1) << i;
    // The clock stands still, so the worker is in its start-up wait and has taken nothing. The
    // connect command occupies the room that a seventy-third command would need.
    EXPECT_EQ(Send_CAN(0x200, data, 8), 0);
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_QUEUE_FULL});
    Stop_Commdev();
    Start_Commdev(0);
    Advance(2);
    ASSERT_TRUE(Eventually([] { return Saw_code(RAVDLL_CONNECTED); }));
    Settle();
    // The second start discards the 72 commands in the same way, so nothing follows the connect
    // frame even after the link is up.
    EXPECT_EQ(Written(), Connect_frame);
}

TEST_F(CanStart, StopSequenceAndStopTwice)
{
    Sim();
    Connect();
    // The calls made by opening and connecting are skipped, and the entries from here on belong to
    // the stop.
    const size_t before = Log().size();
    Stop_Commdev();
    const auto calls = Log();
    // Fatal on a mismatch, since the checks below index seven entries.
    ASSERT_EQ(calls.size() - before, 7u);
    // The order is part of the check: the buffers are purged and both lines cleared while the
    // device is still open. It is then opened once more for the event notification, and the last
    // call leaves it closed.
    EXPECT_EQ(calls[before], "FT_Purge 0 3 = 0");
    EXPECT_EQ(calls[before + 1], "FT_ClrDtr 0 = 0");
    EXPECT_EQ(calls[before + 2], "FT_ClrRts 0 = 0");
    EXPECT_EQ(calls[before + 3], "FT_Close 0 = 0");
    EXPECT_EQ(calls[before + 4], "FT_Open 0 = 0");
    EXPECT_EQ(calls[before + 5], "FT_SetEventNotification 0 3 = 0");
    EXPECT_EQ(calls[before + 6], "FT_Close 0 = 0");
    Stop_Commdev();
    Settle();
    EXPECT_EQ(Log().size(), calls.size()); // nothing touches the closed device
    EXPECT_EQ(ravik_sim_is_open(0), 0);
    EXPECT_EQ(ravik_sim_lines(0), 0);
    // Started again: connected was cleared, so code 0 comes again.
    Start_Commdev(0);
    Advance(2);
    EXPECT_TRUE(Eventually([] { return Codes().size() == 2; }));
    EXPECT_EQ(Codes(), std::vector<int32_t>(2, RAVDLL_CONNECTED));
}

TEST_F(CanStart, StopDuringTheStartUpWaitReturnsPromptly)
{
    Sim();
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    // Reaching the next line is itself a check. A worker that slept until the clock moved would
    // keep this call waiting.
    Stop_Commdev(); // the clock stands still: only the stop can end the wait
    EXPECT_EQ(ravik_sim_is_open(0), 0);
    Advance(5);
    Settle();
    EXPECT_TRUE(Written().empty());
}

void RAVDLL_CALL Stop_on_connected(int32_t code)
{
    // Runs on the link's own thread, so this stop cannot wait for that thread to end; a thread
    // cannot join itself.
    if (code == RAVDLL_CONNECTED) Stop_Commdev();
}

TEST_F(CanStart, StopFromTheLinksOwnCallback)
{
    Sim();
    Register_error_event(Stop_on_connected);
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    Advance(2);
    // The stop happens on another thread, so the test has to wait for the device to close before
    // it looks at the lines.
    ASSERT_TRUE(Eventually([] { return ravik_sim_is_open(0) == 0; }));
    EXPECT_EQ(ravik_sim_lines(0), 0);
    Start_Commdev(0); // joins the finished worker, starts a new one
    EXPECT_EQ(ravik_sim_is_open(0), 1);
}

// ---- the link ----

TEST_F(CanLink, SilentInterfaceGetsElevenConnectFramesThen5)
{
    Sim(1, "silent");
    ASSERT_EQ(Construct_Commdev(), 1);
    const int64_t started = Now();
    Start_Commdev(0);
    {
        // The clock moves only while this ticker exists. The block ends it as soon as the code is
        // seen, before the checks below.
        Ticker ticker;
        ASSERT_TRUE(Eventually([] { return Saw_code(RAVDLL_NO_ANSWER); }));
    }
    // One connect frame and ten repeats. At the earliest they go out at seconds 2, 4 and so on up
    // to 22, and the link gives up at 24.
    EXPECT_EQ(Written(),
        Join({Connect_frame, Connect_frame, Connect_frame, Connect_frame, Connect_frame, Connect_frame,
            Connect_frame, Connect_frame, Connect_frame, Connect_frame, Connect_frame}));
    EXPECT_GE(Now() - started, 2 + 11 * 2); // start-up wait, then a repeat every 2 s
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_NO_ANSWER});
    EXPECT_EQ(ravik_sim_is_open(0), 0);
    EXPECT_EQ(ravik_sim_lines(0), 0);
    Stop_Commdev(); // already stopped: nothing happens
    EXPECT_EQ(Codes().size(), 1u);
}

TEST_F(CanLink, WrongFirmwareVersionStopsWith10)
{
    for (const char* fault : {"version=0104", "version=0501"}) {
        SCOPED_TRACE(fault);
        Sim(1, fault);
        ASSERT_EQ(Construct_Commdev(), 1);
        // Counted from what is already recorded, so the check holds for both rounds whether or not
        // earlier codes are still in the list.
        const size_t codes = Codes().size();
        Start_Commdev(0);
        Advance(2);
        ASSERT_TRUE(Eventually([&] { return Codes().size() == codes + 1; }));
        EXPECT_EQ(Codes().back(), RAVDLL_WRONG_FIRMWARE);
        // The code can become visible before the device is closed, so the closing is waited for
        // separately.
        EXPECT_TRUE(Eventually([] { return ravik_sim_is_open(0) == 0; }));
        EXPECT_EQ(ravik_sim_lines(0), 0);
    }
}

// The interface may be in the middle of sending a frame when the link
// starts: the bytes before the first start byte are no frame, though here
// their end byte closes a body of type 0 that would read as a wrong version.
// After the first start byte an end byte hands the store over as before.
TEST_F(CanLink, AStartInTheMiddleOfAFrameIsNoWrongFirmware)
{
    Sim();
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    Inject({0x00, 0xDD, 0x8B, 0x00, 0x00, 0x22, 0xAE, 0xAC, 0x10, 0x00, 0xAD}); // the tail of a frame
    Advance(2);
    ASSERT_TRUE(Eventually([] { return !Codes().empty(); }));
    Settle();
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_CONNECTED});
    Inject({0x00, 0x04, 0x01, 0xAD}); // between frames: a body all the same
    ASSERT_TRUE(Eventually([] { return Codes().size() == 2; }));
    EXPECT_EQ(Codes().back(), RAVDLL_WRONG_FIRMWARE);
}

// A frame repeated after its answer was late gets two answers; the second
// does not acknowledge the next frame, which is repeated until its own comes.
TEST_F(CanLink, ALateAnswerAfterARepeatAcknowledgesOnlyItsFrame)
{
    Sim(1, "silent"); // the test answers for the interface
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return Count(Written(), Connect_frame) == 1; }));
    Inject(Wire("version_answer").frame);
    ASSERT_TRUE(Eventually([] { return Saw_code(RAVDLL_CONNECTED); }));
    const Bytes a = Transmit_frame(0x111, {1}), b = Transmit_frame(0x222, {2});
    const uint8_t one = 1, two = 2;
    ASSERT_EQ(Send_CAN(0x111, &one, 1), 1);
    ASSERT_EQ(Send_CAN(0x222, &two, 1), 1);
    ASSERT_TRUE(Eventually([&] { return Count(Written(), a) == 1; }));
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return Count(Written(), a) == 2; }));
    const Bytes answer = {0xAC, 0x02, 0xAD};
    Inject(Join({answer, answer}));
    ASSERT_TRUE(Eventually([&] { return Count(Written(), b) == 1; }));
    Advance(2);
    EXPECT_TRUE(Eventually([&] { return Count(Written(), b) == 2; }));
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_CONNECTED});
}

TEST_F(CanLink, VersionAnswersAfterTheFirst)
{
    Sim();
    Connect();
    // Another right answer reports nothing; a short or empty one is a wrong version.
    Inject(Wire("version_answer").frame);
    // An empty body has no type byte, so it is not taken as a version answer and the list of codes
    // stays as it was.
    Inject({0xAC, 0xAD});
    Settle();
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_CONNECTED});
    // This body does have the type of a version answer but lacks its last byte. It ends the link
    // with the wrong-version code although the link was already connected.
    Inject({0xAC, 0x00, 0x05, 0xAD});
    ASSERT_TRUE(Eventually([] { return Codes().size() == 2; }));
    EXPECT_EQ(Codes().back(), RAVDLL_WRONG_FIRMWARE);
}

TEST_F(CanLink, SentFramesComeBackThroughTheLoopback)
{
    Sim();
    Connect();
    struct Row {
        uint32_t identifier;
        Bytes data;
    } rows[] = {
        {0x123, {0x11, 0x22}}, {0x800000AD, {0xAC}}, // extended, escaped bytes
        {0x9FFCABCD, {1, 2, 3, 4, 5, 6, 7, 8}},      // extended, eight bytes
        {0x40000123, {}},                            // remote
        {0xC0001234, {}},                            // extended remote
        {0x7FF, {}},                                 // no data
    };
    // Grows with each row, so the final comparison covers everything written since the start and
    // would show a repeated or extra frame.
    Bytes expected = Connect_frame;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.identifier);
        const size_t before = Records().size();
        ASSERT_EQ(Send_CAN(row.identifier, row.data.data(), int32_t(row.data.size())), 1);
        // Each frame has to return before the next is sent; otherwise the last record could belong
        // to another row.
        ASSERT_TRUE(Eventually([&] { return Records().size() == before + 1; }));
        const Record r = Records().back();
        EXPECT_EQ(r.identifier, row.identifier);
        EXPECT_EQ(r.data, row.data);
        EXPECT_EQ(r.length, int32_t(row.data.size()));
        EXPECT_EQ(r.null_data, row.data.empty());
        expected = Join({expected, Transmit_frame(row.identifier, row.data)});
    }
    EXPECT_EQ(Written(), expected);
    // Ties the helper to a fixed example. The comparison above would not notice an error shared by
    // the helper and the library.
    EXPECT_EQ(Transmit_frame(0x123, {0x11, 0x22}), Wire("transmit_0x123").frame);
}

TEST_F(CanLink, RemoteAndEmptyFramesNeedNoDataBytes)
{
    Sim();
    Connect();
    // A remote frame's length is its DLC: no bytes of it reach the bus, zeros fill the command.
    struct Row {
        uint32_t identifier;
        int32_t length;
    } rows[] = {{0x40000123, 4}, {0xC0001234, 8}, {0x40000456, 0}, {0x123, 0}};
    Bytes expected = Connect_frame;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.identifier);
        const size_t before = Records().size();
        ASSERT_EQ(Send_CAN(row.identifier, nullptr, row.length), 1);
        ASSERT_TRUE(Eventually([&] { return Records().size() == before + 1; }));
        EXPECT_EQ(Records().back().identifier, row.identifier);
        // The length survives the round trip although no data does: a remote frame sent with 4 is
        // reported with 4.
        EXPECT_EQ(Records().back().length, row.length);
        // For 0x40000123 with length 4 the body is 02 23 01 00 40 followed by four zeros. The null
        // pointer is therefore never read.
        expected = Join({expected, Transmit_frame(row.identifier, Bytes(size_t(row.length), 0))});
    }
    EXPECT_EQ(Written(), expected);
}

TEST_F(CanLink, LineAndBitRateCommandsGoOutAsFrames)
{
    Sim();
    Connect();
    ASSERT_EQ(Select_line(0x1203), 1);
    ASSERT_EQ(Set_line_status(0x102), 1);
    ASSERT_EQ(Set_BR(1052631), 1); // BRGCON2 0xAD is escaped
    ASSERT_EQ(Set_BR(500000), 1);
    const Bytes expected = Join({Connect_frame, Wire("select_line_3").frame, {0xAC, 0x04, 0x02, 0xAD},
        Wire("bit_timing_1052631").frame, Wire("bit_timing_500000").frame});
    EXPECT_TRUE(Eventually([&] { return Written() == expected; }));
    // Repeats the condition just waited for, because this form prints both byte strings when they
    // differ.
    EXPECT_EQ(Written(), expected);
}

TEST_F(CanLink, BadSendLengthsAreRefusedWith7)
{
    Sim();
    Connect();
    const uint8_t data[16] = {};
    EXPECT_EQ(Send_CAN(0x1, data, 9), 0);
    EXPECT_EQ(Send_CAN(0x1, data, -1), 0);
    EXPECT_EQ(Send_CAN(0x1, nullptr, 3), 0);
    EXPECT_EQ(Send_CAN(0x40000001, nullptr, 9), 0); // remote: the length is still a DLC
    EXPECT_EQ(Send_CAN(0x40000001, nullptr, -1), 0);
    // Gives the worker time to send, so that a refused command which was queued after all would
    // appear in the written bytes.
    Settle();
    EXPECT_EQ(Codes(),
        (std::vector<int32_t> {RAVDLL_CONNECTED, RAVDLL_TOO_LONG, RAVDLL_TOO_LONG, RAVDLL_TOO_LONG,
            RAVDLL_TOO_LONG, RAVDLL_TOO_LONG}));
    EXPECT_EQ(Written(), Connect_frame);
}

TEST_F(CanLink, ReceivedRecordsReachTheCallback)
{
    Sim();
    Connect();
    Inject(Frame_of({0x05, 0x24, 0x60, 0x00, 0x00, 0x02, 0x10, 0x00, 0x00, 0x00, 0x11, 0x22}));
    // Two records in one body: the first takes 9 header bytes and 8 data bytes, and the remote one
    // starts right after it. The timestamp AC AD AE 00 needs three escapes on the wire and reads
    // as 0x00AEADAC.
    Inject(Frame_of({0x05, 0xFF, 0xE8, 0xAB, 0xCD, 0x08, 0xAC, 0xAD, 0xAE, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x24,
        0x60, 0x00, 0x00, 0x40, 0x07, 0x00, 0x00, 0x00}));
    const std::vector<Record> expected = {
        {0x123, {0x11, 0x22}, false, 2, 16},
        {0x9FFCABCD, {1, 2, 3, 4, 5, 6, 7, 8}, false, 8, 0x00AEADAC},
        {0x40000123, {}, true, 0, 7},
    };
    // Waits for at least the expected number. Settle then leaves time for a surplus record, which
    // the exact comparison would reveal.
    ASSERT_TRUE(Eventually([&] { return Records().size() >= expected.size(); }));
    Settle();
    EXPECT_EQ(Records(), expected);
}

TEST_F(CanLink, CommandsAreNeverInFlightTogether)
{
    Sim(1, "silent"); // the test gives the answers
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    // Both commands are accepted while the connect command is still waiting, so they stand in the
    // queue behind it.
    ASSERT_EQ(Select_line(3), 1);
    ASSERT_EQ(Set_line_status(2), 1);
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return Written() == Connect_frame; }));
    Settle();
    // Two commands are waiting and the link has had time to send them, but the connect command is
    // unanswered and holds them back.
    EXPECT_EQ(Written(), Connect_frame);
    Inject(Wire("version_answer").frame);
    const Bytes after_connect = Join({Connect_frame, Wire("select_line_3").frame});
    ASSERT_TRUE(Eventually([&] { return Written() == after_connect; }));
    // A frame of another type acknowledges nothing.
    Inject(Frame_of({0x05, 0x24, 0x60, 0, 0, 0x01, 0, 0, 0, 0, 0x99}));
    // The command in flight has type 01, so neither the record above nor this answer of type 04
    // releases the next one.
    Inject({0xAC, 0x04, 0xAD});
    Settle();
    EXPECT_EQ(Written(), after_connect);
    // An answer with the type of the waiting command is enough; its body needs no further bytes.
    Inject({0xAC, 0x01, 0xAD});
    const Bytes after_select = Join({after_connect, {0xAC, 0x04, 0x02, 0xAD}});
    EXPECT_TRUE(Eventually([&] { return Written() == after_select; }));
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_CONNECTED});
}

TEST_F(CanLink, KeepAliveAfterThirtyQuietSeconds)
{
    Sim();
    Connect();
    // One second short of the limit, which shows that the keep-alive is not sent early; the next
    // second brings it.
    Advance(29);
    Settle();
    EXPECT_EQ(Written(), Connect_frame);
    Advance(1);
    EXPECT_TRUE(Eventually([&] { return Written() == Join({Connect_frame, Keep_alive}); }));
}

TEST_F(CanLink, ManyFramesThroughTheQueueEndInOrder)
{
    Sim();
    Connect();
    // 14 queue bytes each: 160 of them wrap the 1024-byte queue twice.
    std::vector<Record> expected;
    // A batch takes 40 * 14 = 560 bytes, so it fits even if the worker has not taken a single
    // message yet. Waiting for its records before the next batch keeps the queue from filling.
    for (uint32_t batch = 0; batch < 4; ++batch) {
        for (uint32_t i = batch * 40; i < batch * 40 + 40; ++i) {
            // The index makes each frame different, so a lost, doubled or swapped one is noticed.
            // The three delimiter values force escapes into every frame.
            const Bytes data = {uint8_t(i), uint8_t(i >> 8), 0xAC, 0xAD, 0xAE, uint8_t(~i), 7, 8};
            ASSERT_EQ(Send_CAN(0x100 + i, data.data(), 8), 1) << i;
            expected.push_back({0x100 + i, data, false, 8, 0});
        }
        ASSERT_TRUE(Eventually([&] { return Records().size() == expected.size(); }));
    }
    auto got = Records();
    // The simulator's timestamps cannot be foreseen, so they are set to the expected 0 and left
    // out of the comparison.
    for (auto& r : got) r.timestamp = 0;
    EXPECT_EQ(got, expected);
}

TEST_F(CanLink, LostRepliesAreRepeatedUntilEveryFrameIsDelivered)
{
    Sim(1, "drop=5");
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    // Repeats depend on the link's clock, so it has to run for the whole test; with a still clock
    // the first lost reply would block the queue.
    Ticker ticker(5ms);
    ASSERT_TRUE(Eventually([] { return Saw_code(RAVDLL_CONNECTED); }));
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < 30; ++i) {
        const Bytes data = {uint8_t(i), 0x55};
        ASSERT_EQ(Send_CAN(0x300 + i, data.data(), 2), 1);
        frames.push_back(Transmit_frame(0x300 + i, data));
    }
    // The device receives every frame, in order (repeats where replies were lost).
    auto delivered = [&] {
        // One snapshot for the whole search, since its iterators must belong to the same vector
        // and the worker may still be writing.
        const Bytes w = Written();
        auto at = w.begin();
        for (const auto& f : frames) {
            // Each search starts where the previous frame was found. That skips repeats in between
            // but fails if a frame arrived before its predecessor.
            at = std::search(at, w.end(), f.begin(), f.end());
            if (at == w.end()) return false;
        }
        return true;
    };
    EXPECT_TRUE(Eventually(delivered));
    EXPECT_FALSE(Saw_code(RAVDLL_NO_ANSWER));
    std::set<uint32_t> seen;
    for (const auto& r : Records()) seen.insert(r.identifier);
    EXPECT_GE(seen.size(), 20u); // loopbacks whose reply was lost are gone for good
}

TEST_F(CanLink, UnpluggedInterfaceEndsWith5)
{
    Sim();
    Connect();
    ravik_sim_unplug(0);
    {
        Ticker ticker;
        ASSERT_TRUE(Eventually([] { return Saw_code(RAVDLL_NO_ANSWER); }));
    }
    Stop_Commdev();
    const uint8_t data[1] = {1};
    // The link has ended but the library stays constructed, so the command is queued and reports
    // no code.
    EXPECT_EQ(Send_CAN(1, data, 1), 1);
    EXPECT_EQ(Codes(), (std::vector<int32_t> {RAVDLL_CONNECTED, RAVDLL_NO_ANSWER}));
}

// A driver call that says the device is gone ends the link with code 5 at
// once: the link's clock stands still, so no repeat or deadline is involved.
// Idle and busy, unplugged by the test or by the simulator's planned fault,
// with the driver's event and without it (polled).
TEST_F(CanLink, GoneInterfaceEndsWith5AtOnce)
{
    struct Row {
        const char* name;
        const char* fault;
        bool unplug_now; // otherwise the fault unplugs it
        bool busy;
    } rows[] = {
        {"idle", "", true, false},
        {"busy", "", true, true},
        {"planned unplug, idle", "unplug=0.5", false, false},
        {"planned unplug, busy", "unplug=0.5", false, true},
        {"polled, idle", "fail=FT_SetEventNotification", true, false},
        {"polled, busy", "fail=FT_SetEventNotification", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sim(1, row.fault);
        // Runs before the unplug in the rows where the test does it, so that the connected code
        // comes first in each row's list.
        Connect();
        std::atomic<bool> done {false};
        std::thread sender;
        if (row.busy)
            sender = std::thread([&] {
                const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                while (!done) {
                    // The result is ignored, as a refusal for a full queue is expected here and
                    // its code is removed below.
                    Send_CAN(0x55, data, 8);
                    std::this_thread::sleep_for(100us);
                }
            });
        if (row.unplug_now) ravik_sim_unplug(0);
        EXPECT_TRUE(Eventually([] { return Saw_code(RAVDLL_NO_ANSWER); }));
        done = true;
        // The thread uses done, a local of this loop, and a thread object destroyed while joinable
        // ends the program. It is therefore joined before the row ends.
        if (sender.joinable()) sender.join();
        Stop_Commdev();
        std::vector<int32_t> codes = Codes();
        std::erase(codes, RAVDLL_QUEUE_FULL); // a sender faster than the link meets a full queue
        EXPECT_EQ(codes, (std::vector<int32_t> {RAVDLL_CONNECTED, RAVDLL_NO_ANSWER}));
        // In the idle rows the connect frame must appear once. A second one would mean that the
        // link ended after trying again, not at once.
        if (!row.busy) {
            EXPECT_EQ(Count(Written(), Connect_frame), 1u); // never repeated
        }
        if (row.unplug_now) {
            // Plugged in again: the link starts anew and connects.
            ravik_sim_reset();
            Start_Commdev(0);
            Advance(2);
            EXPECT_TRUE(Eventually([] { return Codes().back() == RAVDLL_CONNECTED; }));
            Stop_Commdev();
        }
        // The framework prepares the fixture once per test, so the rows have to reset it
        // themselves.
        SetUp();
    }
}

// The driver's event wakes the worker; a driver that refuses it is polled as
// before, and the link works the same.
TEST_F(CanLink, FramesComeBackWithAndWithoutTheDriversEvent)
{
    struct Row {
        const char* fault;
        const char* notification; // as the driver's log shows it
    } rows[] = {
        {"", "FT_SetEventNotification 0 3 = 0"},
        {"fail=FT_SetEventNotification", "FT_SetEventNotification 0 3 = 4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        Sim(1, row.fault);
        Connect();
        const auto log = Log();
        // Makes sure that the row ran in the intended mode: status 0 means the driver accepted the
        // event, 4 that it refused and the link has to poll.
        EXPECT_NE(std::find(log.begin(), log.end(), row.notification), log.end());
        const uint8_t data[2] = {0x11, 0x22};
        for (uint32_t i = 0; i < 20; ++i) {
            ASSERT_EQ(Send_CAN(i, data, 2), 1);
            // One frame at a time, so the link goes idle between them and has to notice each reply
            // by the event or by polling.
            ASSERT_TRUE(Eventually([&] { return Records().size() == i + 1; }));
        }
        Stop_Commdev();
        EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_CONNECTED});
        SetUp();
    }
}

TEST_F(CanLink, StartStopCyclesWithSendsFromAnotherThread)
{
    Sim();
    ASSERT_EQ(Construct_Commdev(), 1);
    std::atomic<bool> done {false};
    std::thread sender([&] {
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (uint32_t i = 0; !done; ++i) {
            // The lengths run from 0 to 8 and are all valid, so this thread cannot cause a
            // too-long code. The results are ignored because the queue fills while the link is
            // stopped.
            Send_CAN(i, data, int32_t(i % 9));
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    for (int cycle = 0; cycle < 500; ++cycle) {
        Start_Commdev(0);
        // True in 20 of the 500 cycles. In the others the stop meets a worker that is still in its
        // start-up wait.
        if (cycle % 25 == 0) Advance(2); // now and then the link gets going
        Stop_Commdev();
    }
    done = true;
    // The sender must be finished before the final checks, as its commands could still add codes.
    sender.join();
    EXPECT_EQ(ravik_sim_is_open(0), 0);
    EXPECT_EQ(ravik_sim_lines(0), 0);
    // A link left over from an earlier cycle would show up here as the already-running code, and a
    // device that was not released as a failed open.
    for (int32_t code : Codes()) EXPECT_TRUE(code == RAVDLL_CONNECTED || code == RAVDLL_QUEUE_FULL) << code;
}
