// The gateway's kernel-free parts: frame conversion both ways, the rule for
// the interface's returns, interface names, options and statistics.
#include "gateway_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ravik::gateway;

namespace {

using namespace std::chrono_literals;

// Builds the kernel's side of an expected pair. `len` is passed apart from the data so that a row
// can describe a remote frame that has a length but no bytes, or a length of 9 that no valid frame
// has. `data` must hold at most 8 bytes, because all of it is copied without a check.
Socketcan_frame Socketcan(uint32_t can_id, std::vector<uint8_t> data, uint8_t len)
{
    // Zeroed first, since the conversion test compares whole structs: a leftover value in an
    // unused data byte would fail it.
    Socketcan_frame f {};
    f.can_id = can_id;
    f.len = len;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    return f;
}

// The same for the library's frame, whose identifier carries the RAVDLL_ID_ flags in its high bits
// and whose length is a signed 32-bit number.
Can_frame Ravdll(uint32_t identifier, std::vector<uint8_t> data, int32_t length)
{
    Can_frame f {};
    f.identifier = identifier;
    f.length = length;
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    return f;
}

// Each side is the expected result of converting the other, so one row tests both directions.
struct Conversion_row {
    const char* name;
    Can_frame ravdll;
    Socketcan_frame socketcan;
};

TEST(Frame_conversion, BothWaysFieldByField)
{
    // "remote with length" has length 3 and no data: the length has to survive by itself, not be
    // worked out from the bytes.
    const std::vector<Conversion_row> rows = {
        {"standard", Ravdll(0x123, {0x11, 0x22}, 2), Socketcan(0x123, {0x11, 0x22}, 2)},
        {"extended", Ravdll(RAVDLL_ID_EXTENDED | 0x12345678, {0xAA}, 1),
            Socketcan(Socketcan_extended | 0x12345678, {0xAA}, 1)},
        {"remote", Ravdll(RAVDLL_ID_REMOTE | 0x7FF, {}, 0), Socketcan(Socketcan_remote | 0x7FF, {}, 0)},
        {"remote with length", Ravdll(RAVDLL_ID_REMOTE | RAVDLL_ID_EXTENDED | 0x1FFFFFFF, {}, 3),
            Socketcan(Socketcan_remote | Socketcan_extended | 0x1FFFFFFF, {}, 3)},
        {"empty", Ravdll(0x000, {}, 0), Socketcan(0x000, {}, 0)},
        {"eight bytes, escape bytes among them", Ravdll(0x0AD, {0xAC, 0xAD, 0xAE, 0, 0xFF, 5, 6, 7}, 8),
            Socketcan(0x0AD, {0xAC, 0xAD, 0xAE, 0, 0xFF, 5, 6, 7}, 8)},
    };
    for (const Conversion_row& row : rows) {
        SCOPED_TRACE(row.name);
        const Socketcan_frame out = To_socketcan(row.ravdll);
        // Compares the bytes past the length too, so To_socketcan has to leave them zero: in
        // "standard", the six after 11 22.
        EXPECT_EQ(0, std::memcmp(&out, &row.socketcan, sizeof out)) << "to SocketCAN";
        const Read_message in = From_socketcan(&row.socketcan, sizeof row.socketcan);
        // Stops here on any other kind, as the frame is only worth comparing when one was
        // recognised.
        ASSERT_EQ(Read_kind::frame, in.kind);
        EXPECT_EQ(row.ravdll.identifier, in.frame.identifier);
        EXPECT_EQ(row.ravdll.length, in.frame.length);
        EXPECT_EQ(0, std::memcmp(row.ravdll.data, in.frame.data, 8));
    }
}

TEST(Frame_conversion, WhatIsNotAClassicFrame)
{
    struct Row {
        const char* name;
        // The message size reported to From_socketcan, chosen apart from the frame's own length
        // field.
        size_t size;
        Socketcan_frame frame;
        Read_kind kind;
    };
    // The CAN FD row holds a valid classic frame, so its size alone gets it refused. "length past
    // 8" is the reverse: the right size with a bad length field. Sizes 8 and 20 match neither kind
    // of message.
    const std::vector<Row> rows = {
        {"CAN FD", Socketcan_fd_size, Socketcan(0x123, {1, 2, 3, 4, 5, 6, 7, 8}, 8), Read_kind::fd_refused},
        {"error frame", Socketcan_classic_size, Link_lost_frame(), Read_kind::error_frame},
        {"length past 8", Socketcan_classic_size, Socketcan(0x123, {}, 9), Read_kind::malformed},
        {"short message", 8, Socketcan(0x123, {}, 0), Read_kind::malformed},
        {"odd size", 20, Socketcan(0x123, {}, 0), Read_kind::malformed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // As large as the largest size in the rows, so that From_socketcan can read the full CAN
        // FD size although only the start is filled from the frame.
        unsigned char bytes[Socketcan_fd_size] = {};
        std::memcpy(bytes, &row.frame, sizeof row.frame);
        EXPECT_EQ(row.kind, From_socketcan(bytes, row.size).kind);
    }
}

TEST(Frame_conversion, LinkErrorFramesSayBusOffAndRestarted)
{
    EXPECT_EQ(Socketcan_error | Socketcan_error_bus_off, Link_lost_frame().can_id);
    EXPECT_EQ(Socketcan_error | Socketcan_error_restarted, Link_back_frame().can_id);
    // SocketCAN error frames have a fixed length of 8.
    EXPECT_EQ(8, Link_lost_frame().len);
    EXPECT_EQ(8, Link_back_frame().len);
}

// One step of a scenario: a frame sent (queued with Send_CAN) or received
// from the interface, at a time, and whether it is taken as a return.
struct Step {
    bool sent;
    Can_frame frame;
    // Milliseconds from the scenario's start. The time is handed to the matcher, so 6 seconds pass
    // without any sleep.
    int at_ms;
    // Checked for received steps only; sent steps carry false to fill the field.
    bool is_return;
};

TEST(Echo_matcher, Scenarios)
{
    const Can_frame a = Ravdll(0x100, {1}, 1), b = Ravdll(0x200, {2}, 1), c = Ravdll(0x300, {3}, 1);
    struct Scenario {
        const char* name;
        bool echoes;
        std::vector<Step> steps;
        // Sent frames given up on without a return, once all steps are done.
        uint64_t missing;
    };
    // In the skipped-return row a and b are sent and b comes back first: a is given up, missing
    // becomes 1, and the later a counts as a bus frame. In the 6000 ms row a has outlived the 5 s
    // limit, so it is missing too. A frame with other data leaves a waiting, which is not missing.
    const std::vector<Scenario> scenarios = {
        {"returns in order among bus frames", true,
            {{true, a, 0, false}, {true, b, 0, false}, {false, c, 1, false}, {false, a, 2, true},
                {false, c, 3, false}, {false, b, 4, true}},
            0},
        {"a bus frame like a sent one, once returned, is a bus frame", true,
            {{true, a, 0, false}, {false, a, 1, true}, {false, a, 2, false}}, 0},
        {"a return that never came is skipped by the next one", true,
            {{true, a, 0, false}, {true, b, 0, false}, {false, b, 1, true}, {false, a, 2, false}}, 1},
        {"an interface that returns nothing keeps no bus frame off for long", true,
            {{true, a, 0, false}, {false, a, 6000, false}}, 1},
        {"an interface said not to return frames", false, {{true, a, 0, false}, {false, a, 1, false}}, 0},
        {"same identifier, other data", true, {{true, a, 0, false}, {false, Ravdll(0x100, {9}, 1), 1, false}},
            0},
        {"remote frames match on identifier and length", true,
            {{true, Ravdll(RAVDLL_ID_REMOTE | 0x5, {}, 2), 0, false},
                {false, Ravdll(RAVDLL_ID_REMOTE | 0x5, {}, 2), 1, true}},
            0},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        Echo_matcher m(s.echoes, 5s);
        const auto t0 = Echo_matcher::Clock::time_point {};
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            const auto at = t0 + std::chrono::milliseconds(step.at_ms);
            if (step.sent)
                m.Sent(step.frame, at);
            else
                EXPECT_EQ(step.is_return, m.Is_return(step.frame, at)) << "step " << i;
        }
        EXPECT_EQ(s.missing, m.missing());
    }
}

TEST(Echo_matcher, BoundedAndCleared)
{
    Echo_matcher m(true, 5s, 3);
    const auto t = Echo_matcher::Clock::time_point {};
    // Five frames that differ only in their data byte, with room for three: 0 and 1 are pushed out
    // and counted missing, while 2, 3 and 4 wait.
    for (uint8_t i = 0; i < 5; ++i) m.Sent(Ravdll(0x10, {i}, 1), t);
    EXPECT_EQ(3u, m.waiting());
    EXPECT_EQ(2u, m.missing());
    EXPECT_FALSE(m.Is_return(Ravdll(0x10, {0}, 1), t)); // forgotten first
    m.Clear();
    // Frame 4 was still waiting before Clear, so only the clearing can make this false.
    EXPECT_FALSE(m.Is_return(Ravdll(0x10, {4}, 1), t));
}

TEST(Interface_name, Rows)
{
    struct Row {
        std::string name;
        bool good;
    };
    // Linux allows 15 characters plus the terminator, and refuses slashes, colons, white space,
    // "." and "..". Check_interface_name returns the problem as text, empty for a good name.
    const std::vector<Row> rows = {{"vcan0", true}, {"can-bench_1", true}, {std::string(15, 'x'), true},
        {"", false}, {std::string(16, 'x'), false}, {"a/b", false}, {"vcan0:1", false}, {"a b", false},
        {"tab\there", false}, {".", false}, {"..", false}};
    for (const Row& row : rows) EXPECT_EQ(row.good, Check_interface_name(row.name).empty()) << row.name;
}

struct Parse_row {
    const char* name;
    std::vector<const char*> args; // after the program name
    int exit_code;                 // -1: runs
    const char* message;           // part of the message when exit_code > 0
};

TEST(Gateway_options, CommandLines)
{
    const std::vector<Parse_row> rows = {
        {"plain", {"gateway", "vcan0"}, -1, ""},
        {"options before the command", {"--device", "1", "gateway", "vcan0"}, -1, ""},
        {"help", {"gateway", "--help"}, 0, ""},
        {"no interface", {"gateway"}, 64, "name the SocketCAN interface"},
        {"bad name", {"gateway", "vcan/0"}, 64, "bad interface name 'vcan/0'"},
        {"long name", {"gateway", "a-very-long-name0"}, 64, "at most 15 characters"},
        {"bad filter", {"gateway", "vcan0", "12G:7FF"}, 64, "bad filter"},
        {"bad bit rate", {"gateway", "--bitrate", "fast", "vcan0"}, 64, "--bitrate needs a valid value"},
        {"tiny receive buffer", {"gateway", "--receive-buffer", "10", "vcan0"}, 64, "--receive-buffer"},
        {"unknown option", {"gateway", "--frob", "vcan0"}, 64, "unknown option '--frob'"},
    };
    for (const Parse_row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<char*> argv {const_cast<char*>("ravik-can")};
        for (const char* a : row.args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        // Gateway_requested must accept each row that begins with the command; its answer is not
        // checked for the row that begins with an option.
        EXPECT_TRUE(
            Gateway_requested(int(argv.size()) - 1, argv.data()) || row.args[0] != std::string("gateway"));
        // Fresh for each row, so no value carries over from the one before.
        Gateway_options o;
        const Gateway_parse p = Parse_gateway_command_line(int(argv.size()) - 1, argv.data(), o);
        EXPECT_EQ(row.exit_code, p.exit_code) << p.message;
        EXPECT_NE(std::string::npos, p.message.find(row.message)) << p.message;
    }
}

TEST(Gateway_options, ValuesAndDefaults)
{
    const char* args[] = {"ravik-can", "gateway", "--device", "2", "--bitrate", "250000", "--line", "1",
        "--status", "3", "--create", "--keep-going", "--no-loopback", "--receive-buffer", "65536", "can1",
        "123:7FF,12345678~1FFFFFFF", nullptr};
    Gateway_options o;
    // std::size counts the closing null, which argc must leave out.
    ASSERT_EQ(
        -1, Parse_gateway_command_line(int(std::size(args)) - 1, const_cast<char**>(args), o).exit_code);
    EXPECT_EQ(2, o.device);
    EXPECT_EQ(250000, o.bitrate);
    EXPECT_EQ(1, o.line);
    EXPECT_EQ(3, o.status);
    EXPECT_TRUE(o.create && o.keep_going && !o.interface_echoes);
    EXPECT_EQ(65536, o.receive_buffer);
    EXPECT_EQ("can1", o.interface);
    ASSERT_EQ(2u, o.filters.size());
    // The second filter has ~ in place of the colon, which inverts it, and its identifier does not
    // fit in 11 bits.
    EXPECT_TRUE(o.filters[1].inverse && o.filters[1].extended);

    Gateway_options d;
    const char* plain[] = {"ravik-can", "gateway", "vcan0", nullptr};
    ASSERT_EQ(-1, Parse_gateway_command_line(3, const_cast<char**>(plain), d).exit_code);
    EXPECT_TRUE(!d.create && !d.keep_going && d.interface_echoes && d.filters.empty());
    EXPECT_EQ(16 << 20, d.receive_buffer);
}

TEST(Gateway_options, OnlyTheGatewayCommandIsTaken)
{
    // In the second row "gateway" is the value of --device, and in the fourth it follows another
    // command; neither asks for the gateway.
    const std::vector<std::vector<const char*>> others = {
        {"dump"}, {"--device", "gateway"}, {"serve"}, {"list", "gateway"}, {}};
    for (const auto& args : others) {
        std::vector<char*> argv {const_cast<char*>("ravik-can")};
        for (const char* a : args) argv.push_back(const_cast<char*>(a));
        // This argv has no closing null, so Gateway_requested has to stay within the count it is
        // given.
        EXPECT_FALSE(Gateway_requested(int(argv.size()), argv.data()));
    }
}

TEST(Gateway_stats, TextNamesEveryCount)
{
    Gateway_stats s;
    // Every counter gets its own number, so two swapped in the text would show. Here "interface"
    // means the SocketCAN one: to_interface is printed as frames to vcan0.
    s.to_interface = 1, s.from_interface = 2, s.filtered = 3, s.returns = 4, s.fd_refused = 5;
    s.not_frames = 6, s.kernel_dropped = 7, s.write_failed = 8, s.waits = 9, s.link_losses = 10;
    s.error_frames = 11, s.error_retries = 12;
    EXPECT_EQ(
        "ravik0 <-> vcan0: 1 frames to vcan0, 2 from vcan0, 3 kept back by the filters, 4 returns not "
        "repeated, 5 CAN FD refused, 6 error frames ignored, 7 dropped by the kernel, 8 not taken by vcan0, "
        "9 waits for the queue, 10 link losses, 11 error frames written (12 retries)",
        Stats_text(s, 0, "vcan0"));
}

} // namespace
