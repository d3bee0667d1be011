// RAVDLL's links as handles, end to end against the simulated interface:
// listing and selection, several links at once, confirmations, own frames,
// events, refusals, and closing from callbacks. The link's clock is the
// test's (link_world.h).
#include "device_access.h"
#include "frame.h"
#include "link_world.h"
#include "ravik_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What one link's callbacks saw, reached through the context pointer.
struct Host {
    // Guards the three vectors, which the link's thread fills while the test's thread reads them.
    // The two functions below are not under it.
    std::mutex lock;
    std::vector<int32_t> events;
    std::vector<Ravdll_frame> received;
    std::vector<Ravdll_frame> confirmed;
    // Run on the link's thread after a received frame was noted.
    std::function<void(Host&, const Ravdll_frame&)> on_received;
    // Like on_received, this is read on the link's thread without the lock, so a test sets it
    // before it sends the first frame.
    std::function<void(Host&, const Ravdll_frame&)> on_confirmed;

    std::vector<int32_t> Events()
    {
        // Returns a copy made under the lock, so the caller can go through it while the link's
        // thread adds more; the other two getters do the same.
        std::lock_guard guard(lock);
        return events;
    }
    std::vector<Ravdll_frame> Received()
    {
        std::lock_guard guard(lock);
        return received;
    }
    std::vector<Ravdll_frame> Confirmed()
    {
        std::lock_guard guard(lock);
        return confirmed;
    }
    bool Saw(int32_t code)
    {
        // Goes through Events() and takes no lock itself: the mutex is not recursive, and locking
        // it twice on one thread would hang.
        const auto e = Events();
        return std::find(e.begin(), e.end(), code) != e.end();
    }
};

void RAVDLL_CALL On_received(void* context, const Ravdll_frame* frame)
{
    Host& host = *static_cast<Host*>(context);
    {
        // The lock is released before on_received runs. That function may close links, wait, or
        // read this Host, and with the lock still held a getter called from it would deadlock and
        // the polling test would be blocked.
        std::lock_guard guard(host.lock);
        host.received.push_back(*frame);
    }
    if (host.on_received) host.on_received(host, *frame);
}

void RAVDLL_CALL On_confirmed(void* context, const Ravdll_frame* frame)
{
    Host& host = *static_cast<Host*>(context);
    {
        std::lock_guard guard(host.lock);
        host.confirmed.push_back(*frame);
    }
    if (host.on_confirmed) host.on_confirmed(host, *frame);
}

void RAVDLL_CALL On_event(void* context, int32_t code)
{
    Host& host = *static_cast<Host*>(context);
    std::lock_guard guard(host.lock);
    host.events.push_back(code);
}

// One table serves all links; the context pointer given at opening tells their hosts apart.
constexpr Ravdll_callbacks Callbacks = {On_received, On_confirmed, On_event};

Bytes Frame_of(const Bytes& body)
{
    Bytes wire(2 * body.size() + 2);
    wire.resize(ravik::link::Encode_frame(body.data(), body.size(), wire.data()));
    return wire;
}

Bytes Transmit_frame(uint32_t identifier, const Bytes& data)
{
    // The identifier goes out with its lowest byte first: 0x100 becomes 00 01 00 00. The data
    // starts at body index 5, which is index 6 of the frame as long as nothing before it is
    // escaped.
    Bytes body {0x02, uint8_t(identifier), uint8_t(identifier >> 8), uint8_t(identifier >> 16),
        uint8_t(identifier >> 24)};
    body.insert(body.end(), data.begin(), data.end());
    return Frame_of(body);
}

// A type-5 frame with one standard record, as another node's frame arrives.
Bytes Record_frame(uint16_t identifier, const Bytes& data)
{
    // The 11 identifier bits are packed from the top: 0x7AB gives 0x7AB >> 3 = 0xF5 and (0x7AB &
    // 7) << 5 = 0x60. The length byte follows, then the timestamp 16 with its lowest byte first.
    Bytes body {0x05, uint8_t(identifier >> 3), uint8_t((identifier & 7) << 5), 0, 0, uint8_t(data.size()),
        0x10, 0, 0, 0};
    body.insert(body.end(), data.begin(), data.end());
    return Frame_of(body);
}

// Fails without writing to either output, so whatever count the library reports afterwards has to
// be its own.
FT_STATUS FT_CALL Failing_listing(FT_DEVICE_LIST_INFO_NODE*, uint32_t*) { return FT_IO_ERROR; }

Bytes Data_of(const Ravdll_frame& f) { return Bytes(f.data, f.data + std::max(f.length, 0)); }

class CanHandles : public Link_world {
protected:
    void TearDown() override
    {
        // Closes what the test left open before the base class tears down. A test that closes its
        // links itself clears `opened`, so they are not closed a second time here.
        for (const Ravdll_link link : opened) Ravdll_close_link(link);
        Link_world::TearDown();
    }

    // Opens a link by selector; the test's failure when refused.
    Ravdll_link Open(const std::string& selector, Host& host)
    {
        Ravdll_link link = 0;
        char message[512] = "";
        const int32_t status = Ravdll_open_link(selector.c_str(), &Callbacks, &host, &link, message, sizeof message);
        EXPECT_EQ(status, RAVDLL_STATUS_OK) << message;
        // A refused open leaves the handle 0, which must not reach the list of links to close.
        if (link) opened.push_back(link);
        return link;
    }

    // Opens and waits for the connected event.
    Ravdll_link Open_connected(const std::string& selector, Host& host)
    {
        const Ravdll_link link = Open(selector, host);
        // The link's clock is the test's own, so the time for connecting has to be moved on by
        // hand. The answer then arrives on the link's thread, which is why the event is waited for
        // instead of checked at once.
        Advance(2);
        EXPECT_TRUE(Eventually([&] { return host.Saw(RAVDLL_CONNECTED); }));
        return link;
    }

    std::vector<Ravdll_link> opened;
};

} // namespace

// ---- listing and selection ----

// The listing shows each interface's identity; selection by serial number
// follows the device wherever the driver lists it.
TEST_F(CanHandles, ListingGivesIdentityAndSelectionFollowsTheDevice)
{
    // The order 2,0,1 lists device 2 first, then 0, then 1. List position and device number
    // therefore differ for each of the three, and mixing them up shows.
    Sim(3, "", {{"RAVIK_SIM_SERIALS", "A1,B2,C3"}, {"RAVIK_SIM_ORDER", "2,0,1"}});
    int32_t count = -1;
    ASSERT_EQ(Ravdll_list_interfaces(&count), RAVDLL_STATUS_OK);
    ASSERT_EQ(count, 3);
    struct Row {
        const char* description;
        const char* serial;
        uint32_t location;
    };
    const Row listed[] = {
        {"RAVIK USB-CAN C", "C3", 0x1003}, {"RAVIK USB-CAN A", "A1", 0x1001}, {"RAVIK USB-CAN B", "B2", 0x1002}};
    for (int32_t i = 0; i < 3; ++i) {
        Ravdll_interface info;
        ASSERT_EQ(Ravdll_get_interface(i, &info), RAVDLL_STATUS_OK);
        EXPECT_STREQ(info.description, listed[i].description);
        EXPECT_STREQ(info.serial, listed[i].serial);
        EXPECT_EQ(info.location, listed[i].location);
        EXPECT_EQ(info.index, i);
    }
    // The second number is a position in the list, not a device: serial A1 belongs to device 0 but
    // is listed at 1. A bare number counts as a position too, and any other text is compared with
    // the descriptions.
    const std::pair<const char*, int32_t> choices[] = {
        {"serial:A1", 1}, {"serial:C3", 0}, {"index:2", 2}, {"1", 1}, {"RAVIK USB-CAN B", 2}};
    for (const auto& [selector, index] : choices) {
        int32_t chosen = -1;
        EXPECT_EQ(Ravdll_choose_interface(selector, &chosen, nullptr, 0), RAVDLL_STATUS_OK) << selector;
        EXPECT_EQ(chosen, index) << selector;
    }

    Host host;
    Open_connected("serial:A1", host);
    EXPECT_EQ(ravik_sim_is_open(0), 1); // device 0 is A1, listed second
    EXPECT_EQ(ravik_sim_is_open(1) + ravik_sim_is_open(2), 0);
}

TEST_F(CanHandles, RefusedSelectorsNameTheInterfacesListed)
{
    // Both devices carry the same serial, so serial:X must be refused as ambiguous; taking the
    // first match could open the wrong interface.
    Sim(2, "", {{"RAVIK_SIM_SERIALS", "X,X"}});
    struct Row {
        const char* selector;
        int32_t status;
    };
    const Row rows[] = {
        {"serial:X", RAVDLL_STATUS_AMBIGUOUS},
        {"serial:Y", RAVDLL_STATUS_NO_MATCH},
        {"index:2", RAVDLL_STATUS_NO_MATCH},
        {"7", RAVDLL_STATUS_NO_MATCH},
        {"RAVIK USB-CAN Z", RAVDLL_STATUS_NO_MATCH},
        {"", RAVDLL_STATUS_NO_MATCH},
    };
    for (const Row& row : rows) {
        char message[512] = "";
        // Starts at a value no call should leave, so that the -1 below proves a refusal writes the
        // output. The 99 given to `link` further down does the same for the handle.
        int32_t index = 5;
        EXPECT_EQ(Ravdll_choose_interface(row.selector, &index, message, sizeof message), row.status)
            << row.selector;
        EXPECT_EQ(index, -1);
        const std::string text = message;
        EXPECT_NE(text.find("RAVIK USB-CAN A"), std::string::npos) << text;
        EXPECT_NE(text.find("RAVIK USB-CAN B"), std::string::npos) << text;
        Host host;
        Ravdll_link link = 99;
        char again[512] = "";
        EXPECT_EQ(Ravdll_open_link(row.selector, &Callbacks, &host, &link, again, sizeof again), row.status);
        EXPECT_EQ(link, 0u);
        // Choosing and opening have to explain the same refusal in the same words.
        EXPECT_STREQ(again, message);
    }
    EXPECT_EQ(ravik_sim_is_open(0) + ravik_sim_is_open(1), 0);
}

// ---- several links ----

TEST_F(CanHandles, TwoLinksAtOnceEachWithItsOwnDeviceAndCallbacks)
{
    Sim(2);
    Host a, b;
    const Ravdll_link la = Open("index:0", a);
    const Ravdll_link lb = Open("index:1", b);
    ASSERT_NE(la, lb);
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return a.Saw(RAVDLL_CONNECTED) && b.Saw(RAVDLL_CONNECTED); }));
    for (uint32_t i = 0; i < 5; ++i) {
        const Bytes data = {uint8_t(i)};
        ASSERT_EQ(Ravdll_send_frame(la, 0x100 + i, data.data(), 1, nullptr), RAVDLL_STATUS_OK);
        ASSERT_EQ(Ravdll_send_frame(lb, 0x200 + i, data.data(), 1, nullptr), RAVDLL_STATUS_OK);
    }
    ASSERT_EQ(Ravdll_wait_sent(la, 20000), RAVDLL_STATUS_OK);
    ASSERT_EQ(Ravdll_wait_sent(lb, 20000), RAVDLL_STATUS_OK);
    // The returned frames come in through the receive path, apart from the confirmations that
    // Ravdll_wait_sent waits for, so they are polled for separately.
    ASSERT_TRUE(Eventually([&] { return a.Received().size() == 5 && b.Received().size() == 5; }));
    for (Host* host : {&a, &b}) {
        const uint32_t base = host == &a ? 0x100 : 0x200;
        const auto confirmed = host->Confirmed();
        const auto received = host->Received();
        ASSERT_EQ(confirmed.size(), 5u);
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(confirmed[i].identifier, base + i);
            EXPECT_EQ(received[i].identifier, base + i);
            EXPECT_EQ(received[i].flags, RAVDLL_FRAME_OWN);
        }
        EXPECT_EQ(host->Events(), std::vector<int32_t> {RAVDLL_CONNECTED});
    }
    // Checked at the devices as well: the first frame of link a was written once to device 0, and
    // the first frame of link b never went there.
    EXPECT_EQ(Count(Written(0), Transmit_frame(0x100, {0})), 1u);
    EXPECT_EQ(Count(Written(0), Transmit_frame(0x200, {0})), 0u);
    EXPECT_EQ(Count(Written(1), Transmit_frame(0x200, {0})), 1u);
}

// The interface is exclusive, between handles and with the flat exports' link.
TEST_F(CanHandles, AnInterfaceHasOneLinkAtATime)
{
    Sim(2);
    Host a;
    const Ravdll_link la = Open("index:0", a);
    Host b;
    Ravdll_link lb = 0;
    char message[512] = "";
    EXPECT_EQ(Ravdll_open_link("index:0", &Callbacks, &b, &lb, message, sizeof message), RAVDLL_STATUS_IN_USE);
    EXPECT_NE(std::string(message).find("RAVIK USB-CAN A"), std::string::npos) << message;
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    // The only code is the failed open: the flat link must not share device 0, nor report itself
    // connected on it.
    EXPECT_EQ(Codes(), std::vector<int32_t> {RAVDLL_OPEN_FAILED});

    Start_Commdev(1); // the flat link on the other interface, beside the handle's
    EXPECT_EQ(ravik_sim_is_open(1), 1);
    // The refusal works both ways: here the flat link holds the interface and the handle is turned
    // away.
    EXPECT_EQ(Ravdll_open_link("index:1", &Callbacks, &b, &lb, message, sizeof message), RAVDLL_STATUS_IN_USE);
    Stop_Commdev();

    ASSERT_EQ(Ravdll_close_link(la), RAVDLL_STATUS_OK);
    // Checked without waiting: when Ravdll_close_link returns on a thread other than the link's,
    // the device is already closed and its lines are cleared.
    EXPECT_EQ(ravik_sim_is_open(0), 0);
    EXPECT_EQ(ravik_sim_lines(0), 0);
    Open("index:0", b); // free again
    EXPECT_EQ(ravik_sim_is_open(0), 1);
}

// ---- confirmations and own frames ----

TEST_F(CanHandles, ConfirmationsComeInSendOrderAndReturnsAreMarkedOwn)
{
    for (const bool loopback : {true, false}) {
        SCOPED_TRACE(loopback ? "returning interface" : "interface that does not return");
        Sim(1, "", {{"RAVIK_SIM_LOOPBACK", loopback ? "1" : "0"}});
        Host host;
        const Ravdll_link link = Open_connected("index:0", host);
        // Below the 73 full-length frames a command queue holds, so the loop can expect each send
        // to be accepted without retrying.
        constexpr uint32_t Frames = 60;
        for (uint32_t i = 0; i < Frames; ++i) {
            // The 0xAD in the middle is the end byte, so each frame goes through the escaping on
            // its way out and, with loopback, back in.
            const Bytes data = {uint8_t(i), 0xAD, uint8_t(~i)};
            uint32_t sequence = 0;
            ASSERT_EQ(Ravdll_send_frame(link, 0x400 + i, data.data(), 3, &sequence), RAVDLL_STATUS_OK);
            EXPECT_EQ(sequence, i + 1);
        }
        ASSERT_EQ(Ravdll_wait_sent(link, 20000), RAVDLL_STATUS_OK);
        // Injected only after all frames are sent, so that it arrives behind their returns and is
        // the last frame received in both runs.
        Inject(Record_frame(0x7AB, {0x01})); // another node's frame
        ASSERT_TRUE(Eventually([&] { return host.Received().size() == (loopback ? Frames : 0) + 1; }));
        const auto confirmed = host.Confirmed();
        ASSERT_EQ(confirmed.size(), Frames);
        // The order is the same with and without loopback: confirmations come from the interface's
        // acknowledgements, not from the returned frames.
        for (uint32_t i = 0; i < Frames; ++i) {
            EXPECT_EQ(confirmed[i].sequence, i + 1);
            EXPECT_EQ(confirmed[i].identifier, 0x400 + i);
            EXPECT_EQ(Data_of(confirmed[i]), (Bytes {uint8_t(i), 0xAD, uint8_t(~i)}));
            EXPECT_GT(confirmed[i].host_time_us, 0);
        }
        const auto received = host.Received();
        for (uint32_t i = 0; i < (loopback ? Frames : 0); ++i) {
            EXPECT_EQ(received[i].identifier, 0x400 + i);
            EXPECT_EQ(received[i].flags, RAVDLL_FRAME_OWN);
            EXPECT_EQ(received[i].sequence, i + 1);
        }
        EXPECT_EQ(received.back().identifier, 0x7ABu);
        EXPECT_EQ(received.back().flags, 0u);
        EXPECT_EQ(received.back().sequence, 0u);
        // Closed inside the loop because the next round sets up a new simulation, and this round's
        // Host ends with the round.
        ASSERT_EQ(Ravdll_close_link(link), RAVDLL_STATUS_OK);
        opened.clear();
    }
}

// Sends from several threads at once: every frame confirmed once, each
// thread's frames in its own order, the sequence numbers in confirmation order.
TEST_F(CanHandles, SendsFromManyThreadsAreAllConfirmed)
{
    Sim();
    Host host;
    const Ravdll_link link = Open_connected("index:0", host);
    constexpr uint32_t Threads = 4, Each = 50;
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < Threads; ++t) {
        senders.emplace_back([&, t] {
            // The header does not advance i; only an accepted send does. A full queue leads to
            // another try with the same number, so no thread's sequence has a gap. The 200 frames
            // are more than the queue holds, so this can really happen.
            for (uint32_t i = 0; i < Each;) {
                const uint8_t data[2] = {uint8_t(t), uint8_t(i)};
                const int32_t status = Ravdll_send_frame(link, 0x500 + t, data, 2, nullptr);
                if (status == RAVDLL_STATUS_QUEUE_FULL) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                ASSERT_EQ(status, RAVDLL_STATUS_OK);
                ++i;
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_EQ(Ravdll_wait_sent(link, 30000), RAVDLL_STATUS_OK);
    const auto confirmed = host.Confirmed();
    // Read right after the wait, without polling: Ravdll_wait_sent may return only once the
    // confirmation callbacks of all queued frames have run.
    ASSERT_EQ(confirmed.size(), Threads * Each);
    uint32_t next[Threads] = {};
    for (uint32_t k = 0; k < confirmed.size(); ++k) {
        const Ravdll_frame& f = confirmed[k];
        EXPECT_EQ(f.sequence, k + 1);
        // An identifier below 0x500 would wrap to a huge unsigned value, so the one comparison
        // below catches both sides before t is used as an index.
        const uint32_t t = f.identifier - 0x500;
        ASSERT_LT(t, Threads);
        // next[t] is the number thread t must show next. Frames of different threads may mix
        // freely, but a lost, repeated or overtaken frame within one thread breaks its count.
        EXPECT_EQ(f.data[1], next[t]++);
    }
}

// A frame repeated after its answer was late is answered twice: the second
// answer must not acknowledge (and confirm) the next frame, which is then
// still unanswered and repeated in its turn.
TEST_F(CanHandles, ALateAnswerAfterARepeatConfirmsOnlyItsFrame)
{
    Sim(1, "silent"); // the test answers for the interface
    Host host;
    const Ravdll_link link = Open("index:0", host);
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return Count(Written(), Wire("connect").frame) == 1; }));
    Inject(Wire("version_answer").frame);
    ASSERT_TRUE(Eventually([&] { return host.Saw(RAVDLL_CONNECTED); }));
    const Bytes a = Transmit_frame(0x111, {1}), b = Transmit_frame(0x222, {2});
    // Index 6 of the frame is the data byte, after the start byte, the type and the 4 identifier
    // bytes. This holds because none of the values chosen here needs an escape.
    ASSERT_EQ(Ravdll_send_frame(link, 0x111, a.data() + 6, 1, nullptr), RAVDLL_STATUS_OK);
    ASSERT_EQ(Ravdll_send_frame(link, 0x222, b.data() + 6, 1, nullptr), RAVDLL_STATUS_OK);
    ASSERT_TRUE(Eventually([&] { return Count(Written(), a) == 1; }));
    // Moves the clock past the time allowed for an answer, so the link writes the first frame
    // again; the second is still held back.
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return Count(Written(), a) == 2; })); // repeated
    const Bytes answer = {0xAC, 0x02, 0xAD};
    Inject(Join({answer, answer})); // the late first answer, then the repeat's
    ASSERT_TRUE(Eventually([&] { return Count(Written(), b) == 1; }));
    Settle();
    // The first answer confirms 0x111 and lets 0x222 go out; the second must be ignored. Had it
    // been counted for 0x222, there would be two confirmations here and no repeat of that frame
    // below.
    ASSERT_EQ(host.Confirmed().size(), 1u);
    EXPECT_EQ(host.Confirmed()[0].identifier, 0x111u);
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return Count(Written(), b) == 2; })); // b's answer is still awaited
    Inject(answer);
    ASSERT_TRUE(Eventually([&] { return host.Confirmed().size() == 2; }));
    EXPECT_EQ(host.Confirmed()[1].identifier, 0x222u);
    // A limit of 0 does not wait at all, so OK means that no frame is left queued or unanswered.
    EXPECT_EQ(Ravdll_wait_sent(link, 0), RAVDLL_STATUS_OK);
}

// ---- starts, events and stops ----

// The interface may be in the middle of a frame when the link starts: the
// bytes before the first start byte are no frame (here a body of type 0,
// which would read as a wrong version).
TEST_F(CanHandles, AStartInTheMiddleOfAFrameIsNoWrongFirmware)
{
    Sim();
    Host host;
    Open("index:0", host);
    // Put on the wire before the clock moves, so these bytes are there ahead of the answer to the
    // link's own connect.
    Inject({0x00, 0xDD, 0x8B, 0x00, 0x00, 0x22, 0x10, 0x00, 0xAD}); // the tail of a frame
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return !host.Events().empty(); }));
    // Gives a wrong second event time to show up before the whole list is compared.
    Settle();
    EXPECT_EQ(host.Events(), std::vector<int32_t> {RAVDLL_CONNECTED});
}

TEST_F(CanHandles, EventsCarryTheContextAndAStoppedLinkRefusesCommands)
{
    struct Row {
        const char* fault;
        int32_t code;
    };
    for (const Row& row : {Row {"silent", RAVDLL_NO_ANSWER}, Row {"version=0104", RAVDLL_WRONG_FIRMWARE}}) {
        SCOPED_TRACE(row.fault);
        Sim(1, row.fault);
        Host host;
        const Ravdll_link link = Open("index:0", host);
        const uint8_t data[1] = {1};
        ASSERT_EQ(Ravdll_send_frame(link, 0x1, data, 1, nullptr), RAVDLL_STATUS_OK); // queued behind connect
        {
            // Here the Ticker takes the place of the Advance calls, since giving up on an
            // interface needs time to pass. It lives only inside this block, so it is gone before
            // the checks that follow.
            Ticker ticker;
            ASSERT_TRUE(Eventually([&] { return host.Saw(row.code); }));
        }
        EXPECT_EQ(host.Events(), std::vector<int32_t> {row.code});
        EXPECT_TRUE(Eventually([] { return ravik_sim_is_open(0) == 0; }));
        // STOPPED and not BAD_HANDLE: a link that ended by itself keeps its handle until the host
        // closes it, as the close below still succeeds.
        EXPECT_EQ(Ravdll_send_frame(link, 0x1, data, 1, nullptr), RAVDLL_STATUS_STOPPED);
        EXPECT_EQ(Ravdll_set_bit_rate(link, 500000), RAVDLL_STATUS_STOPPED);
        EXPECT_EQ(Ravdll_select_line(link, 1), RAVDLL_STATUS_STOPPED);
        EXPECT_EQ(Ravdll_set_line_status(link, 1), RAVDLL_STATUS_STOPPED);
        // -1 sets no time limit. The queued frame will never be sent, so the stop itself has to
        // end the wait or this call would never return.
        EXPECT_EQ(Ravdll_wait_sent(link, -1), RAVDLL_STATUS_STOPPED);
        EXPECT_TRUE(host.Confirmed().empty());
        EXPECT_EQ(Ravdll_close_link(link), RAVDLL_STATUS_OK);
        opened.clear();
    }
}

TEST_F(CanHandles, WaitingForFramesEndsOnTimeAndNotOnTheLinksThread)
{
    Sim();
    Host host;
    const Ravdll_link link = Open_connected("index:0", host);
    std::atomic<int32_t> in_callback {-1};
    // Confirmations arrive on the link's thread, so a wait made there would wait for work only
    // that thread can do. It has to be refused at once, not after the 1000 it was given.
    host.on_confirmed = [&](Host&, const Ravdll_frame&) { in_callback = Ravdll_wait_sent(link, 1000); };
    const uint8_t data[1] = {1};
    ASSERT_EQ(Ravdll_send_frame(link, 0x1, data, 1, nullptr), RAVDLL_STATUS_OK);
    ASSERT_EQ(Ravdll_wait_sent(link, -1), RAVDLL_STATUS_OK);
    EXPECT_EQ(in_callback.load(), RAVDLL_STATUS_IN_CALLBACK);
    ASSERT_EQ(Ravdll_close_link(link), RAVDLL_STATUS_OK);
    opened.clear();

    Sim(1, "silent");
    Host silent;
    const Ravdll_link quiet = Open("index:0", silent);
    ASSERT_EQ(Ravdll_send_frame(quiet, 0x1, data, 1, nullptr), RAVDLL_STATUS_OK);
    // Nothing answers and the clock is not moved, so the frame stays unsent and only the limit can
    // end the wait.
    EXPECT_EQ(Ravdll_wait_sent(quiet, 20), RAVDLL_STATUS_TIMEOUT);
}

// Closing a link from inside its own callback: the call returns, the link
// stops, and no callback of it runs after the calling one.
TEST_F(CanHandles, ALinkMayBeClosedFromItsOwnCallback)
{
    Sim();
    Host host;
    const Ravdll_link link = Open_connected("index:0", host);
    std::atomic<int32_t> closed {-1};
    host.on_received = [&](Host&, const Ravdll_frame&) {
        // `closed` stays negative until a close has returned, so a second callback, if one wrongly
        // came, would not hide the first result; it would show in the count of received frames
        // below.
        if (closed.load() < 0) closed = Ravdll_close_link(link);
    };
    // The first return may close the link before the last frames are queued.
    for (uint32_t i = 0; i < 20; ++i) {
        const uint8_t data[1] = {uint8_t(i)};
        const int32_t status = Ravdll_send_frame(link, 0x600, data, 1, nullptr);
        ASSERT_TRUE(status == RAVDLL_STATUS_OK || status == RAVDLL_STATUS_BAD_HANDLE) << status;
    }
    ASSERT_TRUE(Eventually([&] { return closed.load() >= 0; }));
    EXPECT_EQ(closed.load(), RAVDLL_STATUS_OK);
    // Polled here, unlike after a close from the test's thread: a close made on the link's own
    // thread cannot wait for that thread to end, so the device may close a little later.
    EXPECT_TRUE(Eventually([] { return ravik_sim_is_open(0) == 0; }));
    Settle();
    EXPECT_EQ(host.Received().size(), 1u);
    EXPECT_EQ(ravik_sim_lines(0), 0);
    // Length 0 with a null pointer is valid input, so the refusal can come only from the handle.
    EXPECT_EQ(Ravdll_send_frame(link, 0x600, nullptr, 0, nullptr), RAVDLL_STATUS_BAD_HANDLE);
    EXPECT_EQ(Ravdll_close_link(link), RAVDLL_STATUS_BAD_HANDLE);
    opened.clear();
}

// Two links whose callbacks close each other at the same moment: neither
// waits for the other, both end.
TEST_F(CanHandles, LinksClosingEachOtherFromTheirCallbacksDoNotWaitForEachOther)
{
    Sim(2);
    Host a, b;
    const Ravdll_link la = Open("index:0", a);
    const Ravdll_link lb = Open("index:1", b);
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return a.Saw(RAVDLL_CONNECTED) && b.Saw(RAVDLL_CONNECTED); }));
    // Each callback closes the other link once both callbacks are under way.
    std::atomic<int> under_way {0};
    auto close_other = [&under_way](Ravdll_link other) {
        // `done` lives in the lambda itself, which is why it is mutable: each link's callback acts
        // on its first frame only, so the counter below cannot pass 2.
        return [&under_way, other, done = false](Host&, const Ravdll_frame&) mutable {
            if (std::exchange(done, true)) return;
            ++under_way;
            // Holds both callbacks until each has begun, so the two closes really overlap. If a
            // close waited for the other link's callback to finish, neither could ever return.
            Eventually([&] { return under_way.load() == 2; });
            Ravdll_close_link(other);
        };
    };
    a.on_received = close_other(lb);
    b.on_received = close_other(la);
    const uint8_t data[1] = {7};
    ASSERT_EQ(Ravdll_send_frame(la, 0x700, data, 1, nullptr), RAVDLL_STATUS_OK);
    ASSERT_EQ(Ravdll_send_frame(lb, 0x701, data, 1, nullptr), RAVDLL_STATUS_OK);
    EXPECT_TRUE(Eventually([] { return ravik_sim_is_open(0) + ravik_sim_is_open(1) == 0; }));
    // BAD_HANDLE shows that the close made in the other link's callback took effect and gave up
    // the handle.
    EXPECT_EQ(Ravdll_close_link(la), RAVDLL_STATUS_BAD_HANDLE);
    EXPECT_EQ(Ravdll_close_link(lb), RAVDLL_STATUS_BAD_HANDLE);
    opened.clear();
}

// A listing made while links run (by another open, or Construct_Commdev)
// may show fewer interfaces, or none when the driver fails it: a running
// link's stop still clears its lines and closes its device.
TEST_F(CanHandles, ALaterListingDoesNotKeepALinkFromClosing)
{
    Sim(2);
    Host host;
    const Ravdll_link link = Open_connected("index:1", host);
    using ravik::device_access::Driver;
    const auto listing = Driver.FT_GetDeviceInfoList;
    // The driver table is shared by everything in the process, so the real entry is put back right
    // after the one call that is meant to fail.
    Driver.FT_GetDeviceInfoList = Failing_listing;
    int32_t count = -1;
    EXPECT_EQ(Ravdll_list_interfaces(&count), RAVDLL_STATUS_LIST_FAILED);
    Driver.FT_GetDeviceInfoList = listing;
    EXPECT_EQ(count, 0);
    // The last listing is now empty, yet this link holds index 1 of an older one. Its stop must
    // rely on what the link itself keeps and not look its device up in the current list.
    ASSERT_EQ(Ravdll_close_link(link), RAVDLL_STATUS_OK);
    opened.clear();
    EXPECT_EQ(ravik_sim_is_open(1), 0);
    EXPECT_EQ(ravik_sim_lines(1), 0);
}

// ---- the shared bus of the simulated interfaces ----

// Two interfaces on one cable: what one sends the other receives; each
// returns its own sent frames by its own loopback setting.
TEST_F(CanHandles, InterfacesOnOneBusReceiveEachOthersFrames)
{
    // Loopback is given per device: device 0 returns its own frames and device 1 does not. Device
    // 0 should therefore receive two frames, its own and the other's, and device 1 only one.
    Sim(2, "", {{"RAVIK_SIM_BUS", "1"}, {"RAVIK_SIM_LOOPBACK", "1,0"}});
    Host a, b;
    const Ravdll_link la = Open("index:0", a);
    const Ravdll_link lb = Open("index:1", b);
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return a.Saw(RAVDLL_CONNECTED) && b.Saw(RAVDLL_CONNECTED); }));
    const uint8_t x[2] = {0x11, 0x22}, y[1] = {0x33};
    ASSERT_EQ(Ravdll_send_frame(la, 0x80000000u | 0x1234567, x, 2, nullptr), RAVDLL_STATUS_OK);
    ASSERT_EQ(Ravdll_wait_sent(la, 20000), RAVDLL_STATUS_OK);
    ASSERT_TRUE(Eventually([&] { return a.Received().size() == 1 && b.Received().size() == 1; }));
    ASSERT_EQ(Ravdll_send_frame(lb, 0x55, y, 1, nullptr), RAVDLL_STATUS_OK);
    ASSERT_EQ(Ravdll_wait_sent(lb, 20000), RAVDLL_STATUS_OK);
    ASSERT_TRUE(Eventually([&] { return a.Received().size() == 2; }));
    // Leaves time for a frame that should not come, the return of b's own, before the counts are
    // taken.
    Settle();
    const auto ra = a.Received(), rb = b.Received();
    ASSERT_EQ(ra.size(), 2u);
    ASSERT_EQ(rb.size(), 1u); // b does not return its own
    EXPECT_EQ(ra[0].identifier, 0x80000000u | 0x1234567);
    EXPECT_EQ(ra[0].flags, RAVDLL_FRAME_OWN);
    EXPECT_EQ(rb[0].identifier, 0x80000000u | 0x1234567);
    EXPECT_EQ(Data_of(rb[0]), (Bytes {0x11, 0x22}));
    EXPECT_EQ(rb[0].flags, 0u);
    EXPECT_EQ(ra[1].identifier, 0x55u);
    EXPECT_EQ(ra[1].flags, 0u);
    EXPECT_EQ(b.Confirmed().size(), 1u);
}

// ---- bad input ----

// A closed, made-up or null handle gets a status from every call; so do
// missing pointers and values out of range. Never a crash (run under ASan).
TEST_F(CanHandles, BadHandlesAndArgumentsGetStatuses)
{
    Sim();
    Host host;
    const Ravdll_link closed = Open("index:0", host);
    ASSERT_EQ(Ravdll_close_link(closed), RAVDLL_STATUS_OK);
    opened.clear();
    const uint8_t data[8] = {};
    // The zero handle, a closed one, two made-up ones and the address of a live object. Handles
    // must be looked up, never used as pointers: the last would otherwise read a Host as if it
    // were a link.
    for (const Ravdll_link bad : {Ravdll_link {0}, closed, closed + 1000, ~Ravdll_link {0},
             reinterpret_cast<Ravdll_link>(&host)}) {
        SCOPED_TRACE(bad);
        uint32_t sequence = 7;
        EXPECT_EQ(Ravdll_send_frame(bad, 1, data, 1, &sequence), RAVDLL_STATUS_BAD_HANDLE);
        EXPECT_EQ(sequence, 0u);
        EXPECT_EQ(Ravdll_set_bit_rate(bad, 500000), RAVDLL_STATUS_BAD_HANDLE);
        EXPECT_EQ(Ravdll_select_line(bad, 1), RAVDLL_STATUS_BAD_HANDLE);
        EXPECT_EQ(Ravdll_set_line_status(bad, 1), RAVDLL_STATUS_BAD_HANDLE);
        EXPECT_EQ(Ravdll_wait_sent(bad, 0), RAVDLL_STATUS_BAD_HANDLE);
        EXPECT_EQ(Ravdll_close_link(bad), RAVDLL_STATUS_BAD_HANDLE);
    }

    Ravdll_interface info;
    int32_t index = 0;
    Ravdll_link link = 0;
    // Room for the terminator only: a message has to be cut to an empty string here, without
    // writing past the one byte.
    char tiny[1] = {'x'};
    EXPECT_EQ(Ravdll_list_interfaces(nullptr), RAVDLL_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(Ravdll_get_interface(0, nullptr), RAVDLL_STATUS_BAD_ARGUMENT);
    // With one interface listed, 1 is the first index past the end; the extremes catch arithmetic
    // done on the index before its range is checked.
    for (const int32_t i : {-1, 1, INT32_MIN, INT32_MAX}) EXPECT_EQ(Ravdll_get_interface(i, &info), RAVDLL_STATUS_NO_MATCH);
    EXPECT_EQ(Ravdll_choose_interface(nullptr, &index, tiny, sizeof tiny), RAVDLL_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(tiny[0], '\0');
    EXPECT_EQ(Ravdll_choose_interface("index:0", nullptr, nullptr, 0), RAVDLL_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(Ravdll_choose_interface("index:9", &index, tiny, sizeof tiny), RAVDLL_STATUS_NO_MATCH);
    // A negative size has to count as no room at all; converted to an unsigned length it would
    // look enormous.
    EXPECT_EQ(Ravdll_choose_interface("index:9", &index, tiny, -5), RAVDLL_STATUS_NO_MATCH);
    EXPECT_EQ(Ravdll_open_link("index:0", &Callbacks, &host, nullptr, nullptr, 0), RAVDLL_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(Ravdll_open_link(nullptr, &Callbacks, &host, &link, nullptr, 0), RAVDLL_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(ravik_sim_is_open(0), 0);

    // Without callbacks a link runs all the same.
    ASSERT_EQ(Ravdll_open_link("index:0", nullptr, nullptr, &link, nullptr, 0), RAVDLL_STATUS_OK);
    opened.push_back(link);
    // `data` has 8 bytes, so a length of 9 must be refused before anything is copied.
    EXPECT_EQ(Ravdll_send_frame(link, 1, data, 9, nullptr), RAVDLL_STATUS_TOO_LONG);
    EXPECT_EQ(Ravdll_send_frame(link, 1, data, -1, nullptr), RAVDLL_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(Ravdll_send_frame(link, 1, nullptr, 2, nullptr), RAVDLL_STATUS_BAD_ARGUMENT);
    // A remote frame has a length but carries no data, so a null pointer is accepted here,
    // although the same call without the remote bit was refused just above.
    EXPECT_EQ(Ravdll_send_frame(link, RAVDLL_ID_REMOTE | 1, nullptr, 2, nullptr), RAVDLL_STATUS_OK);
    // Zero and negative rates are refused at this call, whereas Choose_bit_timing would turn them
    // into its slowest setting.
    EXPECT_EQ(Ravdll_set_bit_rate(link, 0), RAVDLL_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(Ravdll_set_bit_rate(link, -500000), RAVDLL_STATUS_BAD_ARGUMENT);
    Advance(2);
    EXPECT_EQ(Ravdll_wait_sent(link, 20000), RAVDLL_STATUS_OK);

    // Every status has words of its own.
    std::vector<std::string> texts;
    for (int32_t s = RAVDLL_STATUS_OK; s <= RAVDLL_STATUS_NO_RESOURCES; ++s) texts.push_back(Ravdll_status_text(s));
    // std::unique compares neighbours only, so the texts are sorted first to bring equal ones
    // together.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
    EXPECT_STREQ(Ravdll_status_text(-1), "unknown status");
    EXPECT_STREQ(Ravdll_status_text(15), "unknown status");
}
