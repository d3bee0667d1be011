// The gateway's loop with the real RAVDLL against the simulated interface.
// The kernel of the build machine has no CAN sockets, so a SOCK_SEQPACKET
// socket pair stands in for the raw socket: it carries the same 16-byte
// frames one message each, and the test's end plays the other programs on
// the SocketCAN interface. Its writes block when the gateway stops reading,
// as a real writer's socket buffer fills.
//
// With --no-loopback on an interface that returns sent frames, every frame
// the gateway sends comes back to the test's end: that shows what went out,
// field by field and in order.
#include "gateway.h"

#include "eventually.h"
#include "ravik_sim.h"
#include "sim_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ravik::ravdll_client;
using namespace ravik::gateway;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Build_dir()
{
    const char* d = std::getenv("RAVIK_BUILD_DIR");
    return d ? d : ".";
}

Socketcan_frame Frame(uint32_t can_id, std::vector<uint8_t> data, uint8_t len)
{
    Socketcan_frame f {};
    f.can_id = can_id;
    f.len = len;
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    return f;
}

bool Same(const Socketcan_frame& a, const Socketcan_frame& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string Text(const Socketcan_frame& f)
{
    char b[64];
    std::snprintf(b, sizeof b, "%08X [%u] %02X %02X %02X %02X %02X %02X %02X %02X", f.can_id, f.len,
        f.data[0], f.data[1], f.data[2], f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]);
    return b;
}

// One gateway run on its own thread, the test holding the far end.
class Gateway_under_test {
public:
    explicit Gateway_under_test(std::vector<std::string> args, const std::vector<std::string>& env = {})
    {
        test_support::Sim_settings settings;
        for (const std::string& e : env)
            settings.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
        sim_.Start(settings);
        std::vector<char*> argv {
            const_cast<char*>("ravik-can"), const_cast<char*>("gateway"), const_cast<char*>("test0")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(Keep(a)));
        argv.push_back(nullptr);
        const Gateway_parse p = Parse_gateway_command_line(int(argv.size()) - 1, argv.data(), options_);
        EXPECT_EQ(-1, p.exit_code) << p.message;
        std::string problem;
        EXPECT_TRUE(Load_ravdll((Build_dir() + "/lib/" + Ravdll_library_name).c_str(), dll_, problem))
            << problem;
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_));
        EXPECT_EQ(0, pipe2(control_, O_CLOEXEC));
        EXPECT_EQ(0, pipe2(messages_, O_CLOEXEC));
        messages_file_ = fdopen(messages_[1], "w");
        collector_ = std::thread([this] { Collect(); });
        runner_ = std::thread([this] {
            rc_ = Gateway_run(options_, dll_, Gateway_io {pair_[0], control_[0], messages_file_}, &stats_);
            std::fclose(messages_file_);
            finished_.store(true);
        });
    }
    ~Gateway_under_test()
    {
        Stop();
        close(pair_[1]);
        close(pair_[0]);
        close(control_[0]);
        close(control_[1]);
        close(messages_[0]);
    }

    // Ends the run (if still going) and returns its exit code.
    int Stop()
    {
        if (runner_.joinable()) {
            [[maybe_unused]] const ssize_t n = write(control_[1], &Gateway_stop, 1);
            runner_.join();
            collector_.join();
        }
        return rc_;
    }
    // Waits for the run to end by itself.
    std::optional<int> Exit_within(std::chrono::seconds limit)
    {
        if (!test_support::Eventually([this] { return finished_.load(); }, limit)) return std::nullopt;
        runner_.join();
        collector_.join();
        return rc_;
    }
    // The simulated interfaces replaced by those of `env`, as a plug-in does.
    void Plug(const std::vector<std::string>& env)
    {
        test_support::Sim_settings settings;
        for (const std::string& e : env)
            settings.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
        sim_.Start(settings);
    }
    void Ask_statistics() { [[maybe_unused]] const ssize_t n = write(control_[1], &Gateway_report, 1); }

    bool Wait_for_message(const std::string& part, std::chrono::seconds limit = 20s)
    {
        return test_support::Eventually([&] { return Messages().find(part) != std::string::npos; }, limit);
    }
    std::string Messages()
    {
        std::lock_guard hold(lock_);
        return text_;
    }

    // The other programs' side of the SocketCAN interface.
    void Write(const void* bytes, size_t size) { ASSERT_EQ(ssize_t(size), send(pair_[1], bytes, size, 0)); }
    void Write(const Socketcan_frame& f) { Write(&f, sizeof f); }
    std::optional<Socketcan_frame> Read(std::chrono::milliseconds limit = 20000ms)
    {
        pollfd p {pair_[1], POLLIN, 0};
        if (poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
        Socketcan_frame f {};
        if (recv(pair_[1], &f, sizeof f, 0) != ssize_t(sizeof f)) return std::nullopt;
        return f;
    }

    const Gateway_stats& stats() const { return stats_; } // after Stop

private:
    const char* Keep(const std::string& s) { return kept_.emplace_back(s).c_str(); }
    void Collect()
    {
        char b[512];
        for (;;) {
            const ssize_t n = read(messages_[0], b, sizeof b);
            if (n <= 0) return;
            std::lock_guard hold(lock_);
            text_.append(b, size_t(n));
        }
    }

    test_support::Sim_session sim_; // ended last, after the run
    std::deque<std::string> kept_;  // the arguments, never moved
    Gateway_options options_;
    Ravdll_exports dll_ {};
    int pair_[2] = {-1, -1}, control_[2] = {-1, -1}, messages_[2] = {-1, -1};
    std::FILE* messages_file_ = nullptr;
    std::thread runner_, collector_;
    std::atomic<bool> finished_ {false};
    int rc_ = -1;
    Gateway_stats stats_;
    std::mutex lock_;
    std::string text_;
};

// The simulator settings of a run are its own: its session clears the rest.
const std::vector<std::string> Echoing = {"RAVIK_SIM_LOOPBACK=1", "RAVIK_SIM_BAUD=500000"};

TEST(Gateway_loop, FramesBothWaysFieldByField)
{
    Gateway_under_test g({"--no-loopback"}, Echoing);
    ASSERT_TRUE(g.Wait_for_message("ravik0 joined to test0")) << g.Messages();
    const std::vector<Socketcan_frame> frames = {
        Frame(0x123, {0x11, 0x22}, 2),
        Frame(Socketcan_extended | 0x12345678, {0xDE, 0xAD, 0xBE, 0xEF}, 4),
        Frame(Socketcan_remote | 0x7FF, {}, 0),
        Frame(Socketcan_remote | Socketcan_extended | 0x1FFFFFFF, {}, 5),
        Frame(0x000, {}, 0),
        Frame(0x0AD, {0xAC, 0xAD, 0xAE, 0x00, 0xFF, 0x01, 0x02, 0x03}, 8),
    };
    for (const Socketcan_frame& f : frames) {
        g.Write(f);
        const std::optional<Socketcan_frame> back = g.Read();
        ASSERT_TRUE(back) << "no return of " << Text(f) << "\n" << g.Messages();
        EXPECT_TRUE(Same(f, *back)) << Text(f) << " came back as " << Text(*back);
    }
    EXPECT_EQ(0, g.Stop());
    EXPECT_EQ(frames.size(), g.stats().from_interface);
    EXPECT_EQ(frames.size(), g.stats().to_interface);
}

struct Echo_row {
    const char* name;
    const char* sim_loopback;
    std::vector<std::string> args;
};
void PrintTo(const Echo_row& row, std::ostream* out) { *out << row.name; }

class Gateway_returns : public ::testing::TestWithParam<Echo_row> { };

// Frames written to the SocketCAN interface reach the interface once and are
// not written back, whether or not the interface returns them; the bus's own
// frames still come through, every one, in order.
TEST_P(Gateway_returns, NoDoublesWithAnEchoingInterfaceNoneLostWithout)
{
    const Echo_row& row = GetParam();
    constexpr uint32_t Sent = 300;
    Gateway_under_test g(row.args, {row.sim_loopback, "RAVIK_SIM_BAUD=500000", "RAVIK_SIM_TRAFFIC=200"});
    ASSERT_TRUE(g.Wait_for_message("joined")) << g.Messages();
    std::thread writer([&] {
        // Identifiers the simulated bus traffic (0x100-0x1FF) never uses.
        for (uint32_t i = 0; i < Sent; ++i)
            g.Write(Frame(0x600 + (i & 0xFF), {uint8_t(i), uint8_t(i >> 8)}, 2));
    });
    std::optional<uint32_t> previous;
    uint32_t bus_frames = 0;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
        const std::optional<Socketcan_frame> f = g.Read(100ms);
        if (!f) continue;
        ASSERT_TRUE(f->can_id >= 0x100 && f->can_id <= 0x1FF) << "not a bus frame: " << Text(*f);
        uint32_t seq;
        std::memcpy(&seq, f->data, 4);
        if (previous) { EXPECT_EQ(*previous + 1, seq); }
        previous = seq;
        ++bus_frames;
    }
    writer.join();
    ASSERT_EQ(0, g.Stop()) << g.Messages();
    while (const std::optional<Socketcan_frame> f = g.Read(100ms))
        ASSERT_TRUE(f->can_id >= 0x100 && f->can_id <= 0x1FF) << "not a bus frame: " << Text(*f);
    EXPECT_GT(bus_frames, 300u);
    EXPECT_EQ(Sent, g.stats().from_interface);
    EXPECT_EQ(row.args.empty() ? Sent : 0u, g.stats().returns);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, Gateway_returns,
    ::testing::Values(Echo_row {"Returning", "RAVIK_SIM_LOOPBACK=1", {}},
        Echo_row {"NotReturning", "RAVIK_SIM_LOOPBACK=0", {"--no-loopback"}}),
    [](const ::testing::TestParamInfo<Echo_row>& i) { return std::string(i.param.name); });

// Far more frames than RAVDLL's queue holds, written as fast as the socket
// takes them: the gateway waits for room and stops reading meanwhile, so the
// writer waits too, and every frame goes out, in order.
TEST(Gateway_loop, BackpressureDropsNothing)
{
    constexpr uint32_t Count = 2000;
    Gateway_under_test g({"--no-loopback"}, Echoing);
    ASSERT_TRUE(g.Wait_for_message("joined")) << g.Messages();
    std::thread writer([&] {
        for (uint32_t i = 0; i < Count; ++i)
            g.Write(Frame(Socketcan_extended | i, {uint8_t(i), uint8_t(i >> 8), 0xAD}, 3));
    });
    uint32_t received = 0;
    while (received < Count) {
        const std::optional<Socketcan_frame> f = g.Read(10000ms);
        if (!f) break;
        ASSERT_EQ(Socketcan_extended | received, f->can_id) << "out of order";
        ++received;
    }
    writer.join();
    EXPECT_EQ(Count, received) << g.Messages();
    ASSERT_EQ(0, g.Stop());
    EXPECT_EQ(Count, g.stats().from_interface);
    EXPECT_GT(g.stats().waits, 0u) << "the queue was never full: no backpressure tested";
    EXPECT_EQ(0u, g.stats().kernel_dropped);
}

TEST(Gateway_loop, CanFdRefusedNeverCutShort)
{
    Gateway_under_test g({"--no-loopback"}, Echoing);
    ASSERT_TRUE(g.Wait_for_message("joined")) << g.Messages();
    unsigned char fd_frame[Socketcan_fd_size] = {};
    const uint32_t id = 0x321;
    std::memcpy(fd_frame, &id, 4);
    fd_frame[4] = 64; // 64 data bytes
    std::memset(fd_frame + 8, 0x55, 64);
    g.Write(fd_frame, sizeof fd_frame);
    const Socketcan_frame classic = Frame(0x322, {1}, 1);
    g.Write(classic);
    const std::optional<Socketcan_frame> back = g.Read();
    ASSERT_TRUE(back);
    EXPECT_TRUE(Same(classic, *back)) << Text(*back);
    EXPECT_FALSE(g.Read(300ms)) << "the CAN FD frame went out";
    ASSERT_EQ(0, g.Stop());
    EXPECT_EQ(1u, g.stats().fd_refused);
    EXPECT_EQ(1u, g.stats().from_interface);
    EXPECT_NE(std::string::npos, g.Messages().find("CAN FD frame was refused"));
}

TEST(Gateway_loop, FiltersChooseWhatReachesTheSocketcanInterface)
{
    // candump's filters: the extended flag in the first mask keeps extended 205 out.
    Gateway_under_test g({"--no-loopback", "200:800007F0,12345678:1FFFFFFF"}, Echoing);
    ASSERT_TRUE(g.Wait_for_message("joined")) << g.Messages();
    const std::vector<std::pair<Socketcan_frame, bool>> frames = {
        {Frame(0x100, {1}, 1), false},
        {Frame(0x205, {2}, 1), true},
        {Frame(Socketcan_extended | 0x205, {3}, 1), false},
        {Frame(Socketcan_extended | 0x12345678, {4}, 1), true},
        {Frame(0x210, {5}, 1), false},
    };
    for (const auto& [f, passes] : frames) g.Write(f);
    for (const auto& [f, passes] : frames) {
        if (!passes) continue;
        const std::optional<Socketcan_frame> back = g.Read();
        ASSERT_TRUE(back);
        EXPECT_TRUE(Same(f, *back)) << Text(f) << " / " << Text(*back);
    }
    EXPECT_FALSE(g.Read(500ms));
    ASSERT_EQ(0, g.Stop());
    EXPECT_EQ(3u, g.stats().filtered);
}

// Unplugs the interface and has a frame go out, which the library gives up
// on after its repeats (about 22 s): the gateway then says the link is lost.
// Returns the first error frame it writes.
std::optional<Socketcan_frame> Lose_link(Gateway_under_test& g)
{
    ravik_sim_unplug(0);
    g.Write(Frame(0x7EE, {0xEE}, 1));
    std::optional<Socketcan_frame> f;
    while ((f = g.Read(40000ms)) && !(f->can_id & Socketcan_error)) { }
    return f;
}

// Link loss: an error frame saying bus-off, then the exit code of ravik-can.
TEST(Gateway_loop, LinkLossWritesAnErrorFrameAndExits)
{
    Gateway_under_test g({}, Echoing);
    ASSERT_TRUE(g.Wait_for_message("joined")) << g.Messages();
    const std::optional<Socketcan_frame> f = Lose_link(g);
    ASSERT_TRUE(f) << g.Messages();
    EXPECT_TRUE(Same(Link_lost_frame(), *f)) << Text(*f);
    EXPECT_EQ(1, g.Exit_within(20s)) << g.Messages();
    EXPECT_NE(std::string::npos, g.Messages().find("stopped answering"));
    EXPECT_EQ(1u, g.stats().link_losses);
    EXPECT_NE(std::string::npos, g.Messages().find("1 link losses")) << "no statistics at the end";
}

// --keep-going: the link restarts once the interface is back, a restarted
// error frame says so, and frames flow again.
TEST(Gateway_loop, KeepGoingComesBack)
{
    Gateway_under_test g({"--keep-going", "--no-loopback"}, Echoing);
    ASSERT_TRUE(g.Wait_for_message("joined")) << g.Messages();
    std::optional<Socketcan_frame> f = Lose_link(g);
    ASSERT_TRUE(f) << g.Messages();
    EXPECT_TRUE(Same(Link_lost_frame(), *f)) << Text(*f);
    ASSERT_TRUE(g.Wait_for_message("restarting the link")) << g.Messages();
    std::this_thread::sleep_for(1500ms); // a failed restart or two
    ravik_sim_reset();                   // plugged in again
    while ((f = g.Read()) && !(f->can_id & Socketcan_error)) { }
    ASSERT_TRUE(f) << g.Messages();
    EXPECT_TRUE(Same(Link_back_frame(), *f)) << Text(*f);
    EXPECT_TRUE(g.Wait_for_message("is back"));
    const Socketcan_frame after = Frame(0x112, {3}, 1);
    g.Write(after);
    // The frame written at the unplug may come through the restarted link first.
    while ((f = g.Read()) && f->can_id == 0x7EE) { }
    ASSERT_TRUE(f) << g.Messages();
    EXPECT_TRUE(Same(after, *f)) << Text(*f);
    EXPECT_EQ(0, g.Stop());
    EXPECT_EQ(1u, g.stats().link_losses);
}

struct Start_row {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    int exit_code;
    const char* message;
};
void PrintTo(const Start_row& row, std::ostream* out) { *out << row.name; }

class Gateway_start : public ::testing::TestWithParam<Start_row> { };

// Every way the link fails to start ends with its exit code, and the
// programs on IF are told: the bus-off error frame.
TEST_P(Gateway_start, FailsWithTheExitCode)
{
    const Start_row& row = GetParam();
    Gateway_under_test g(row.args, row.env);
    EXPECT_EQ(row.exit_code, g.Exit_within(20s)) << g.Messages();
    EXPECT_NE(std::string::npos, g.Messages().find(row.message)) << g.Messages();
    const std::optional<Socketcan_frame> f = g.Read(1000ms);
    ASSERT_TRUE(f) << "no error frame on IF\n" << g.Messages();
    EXPECT_TRUE(Same(Link_lost_frame(), *f)) << Text(*f);
    EXPECT_EQ(1u, g.stats().error_frames);
}

INSTANTIATE_TEST_SUITE_P(Failures, Gateway_start,
    ::testing::Values(
        Start_row {"NoInterfaceAttached", {"RAVIK_SIM_DEVICES=0"}, {}, 3, "no interface attached"},
        Start_row {
            "IndexOutOfRange", {"RAVIK_SIM_DEVICES=1"}, {"--device", "1"}, 3, "no interface 1 (1 attached)"},
        Start_row {"OpeningFails", {"RAVIK_SIM_FAULT=fail=FT_SetBaudRate"}, {}, 3, "opening or configuring"},
        Start_row {"Silent", {"RAVIK_SIM_FAULT=silent"}, {}, 1, "no answer from the interface"},
        Start_row {"ReadsFail", {"RAVIK_SIM_FAULT=fail=FT_Read"}, {}, 1, "stopped answering"},
        Start_row {"WrongFirmware", {"RAVIK_SIM_FAULT=version=0104"}, {}, 2, "wrong firmware"}),
    [](const ::testing::TestParamInfo<Start_row>& i) { return std::string(i.param.name); });

class Gateway_waits : public ::testing::TestWithParam<Start_row> { };

// --keep-going: an interface that does not answer, answers with the wrong
// firmware, cannot be opened or is not plugged in is tried again until a
// signal ends the gateway, as the server does; the programs on IF are told
// once that the bus is off.
TEST_P(Gateway_waits, KeepGoingKeepsTrying)
{
    const Start_row& row = GetParam();
    Gateway_under_test g(row.args, row.env);
    ASSERT_TRUE(g.Wait_for_message(row.message)) << g.Messages();
    const std::optional<Socketcan_frame> f = g.Read(3000ms);
    ASSERT_TRUE(f) << "no error frame on IF\n" << g.Messages();
    EXPECT_TRUE(Same(Link_lost_frame(), *f)) << Text(*f);
    EXPECT_FALSE(g.Exit_within(9s)) << "it ended: " << g.Messages();
    EXPECT_FALSE(g.Read(100ms)) << "a second error frame";
    EXPECT_EQ(0, g.Stop()) << g.Messages();
}

INSTANTIATE_TEST_SUITE_P(KeepGoing, Gateway_waits,
    ::testing::Values(Start_row {"Silent", {"RAVIK_SIM_FAULT=silent"}, {"--keep-going"}, 0, "restarting the link"},
        Start_row {"OpeningFails", {"RAVIK_SIM_FAULT=fail=FT_SetBaudRate"}, {"--keep-going"}, 0,
            "restarting the link"},
        Start_row {"NoInterfaceAttached", {"RAVIK_SIM_DEVICES=0"}, {"--keep-going"}, 0,
            "no interface attached; waiting for it"},
        // A wrong firmware answer may be a corrupted one: the server's rule too.
        Start_row {"WrongFirmware", {"RAVIK_SIM_FAULT=version=0104"}, {"--keep-going"}, 0, "restarting the link"}),
    [](const ::testing::TestParamInfo<Start_row>& i) { return std::string(i.param.name); });

// An interface plugged in while the gateway waits for one is joined.
TEST(Gateway_loop, KeepGoingJoinsAnInterfacePluggedInLater)
{
    Gateway_under_test g({"--keep-going"}, {"RAVIK_SIM_DEVICES=0"});
    ASSERT_TRUE(g.Wait_for_message("waiting for it")) << g.Messages();
    g.Plug({"RAVIK_SIM_DEVICES=1"});
    ASSERT_TRUE(g.Wait_for_message("ravik0 joined to test0")) << g.Messages();
    std::optional<Socketcan_frame> f = g.Read();
    ASSERT_TRUE(f);
    EXPECT_TRUE(Same(Link_lost_frame(), *f)) << Text(*f);
    f = g.Read();
    ASSERT_TRUE(f);
    EXPECT_TRUE(Same(Link_back_frame(), *f)) << Text(*f);
    EXPECT_EQ(0, g.Stop());
}

TEST(Gateway_loop, StatisticsOnRequest)
{
    Gateway_under_test g({}, Echoing);
    ASSERT_TRUE(g.Wait_for_message("joined")) << g.Messages();
    g.Write(Frame(0x123, {1}, 1));
    // Each request prints the counts of its moment: asked again until the
    // frame went out and its return came back.
    const std::string counts =
        "ravik0 <-> test0: 0 frames to test0, 1 from test0, 0 kept back by the filters, "
        "1 returns not repeated";
    const auto asked = [&] {
        if (g.Messages().find(counts) != std::string::npos) return true;
        g.Ask_statistics();
        return false;
    };
    ASSERT_TRUE(test_support::Eventually(asked, 20s, [] { std::this_thread::sleep_for(100ms); }))
        << g.Messages();
    EXPECT_EQ(0, g.Stop());
}

} // namespace
