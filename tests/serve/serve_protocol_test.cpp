// The socketcand text forms: commands clients write, frames the server writes,
// and the splitting of a byte stream into messages.
#include "serve_protocol.h"

#include "ravdll.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace ravik::serve;

namespace {

// The expected identifier includes the RAVDLL_ID flags. The length stands apart from the data
// because a remote frame has a length but no bytes: "456 4" gives length 4 and empty data.
struct Send_row {
    const char* text;
    uint32_t identifier;
    std::vector<uint8_t> data;
    int32_t length;
};

// GoogleTest finds this by argument-dependent lookup and prints the command text for a failing row
// instead of the raw bytes of the struct.
void PrintTo(const Send_row& r, std::ostream* os) { *os << '"' << r.text << '"'; }

class Send_forms : public testing::TestWithParam<Send_row> { };

TEST_P(Send_forms, GiveTheFrame)
{
    const Send_row& r = GetParam();
    const Command c = Parse_command(r.text);
    // Stops here on a refused command, since the frame checks below mean nothing then, and shows
    // the parser's reason.
    ASSERT_EQ(c.kind, Command_kind::send) << c.problem;
    EXPECT_EQ(c.frame.identifier, r.identifier);
    EXPECT_EQ(c.frame.length, r.length);
    // Compares just as many bytes as the row lists, so for remote and empty frames this holds
    // whatever the data array contains.
    EXPECT_EQ(std::vector<uint8_t>(c.frame.data, c.frame.data + r.data.size()), r.data);
}

// The form of the identifier decides as much as its value: 123 is standard, 00000123 has the same
// value but is extended by its eight digits, and 800 is extended because it is above 7FF. A length
// of 0 without bytes stays a data frame, while 4 without bytes becomes a remote one. The last row
// separates its words by tab, CR and LF and has no space at the end.
INSTANTIATE_TEST_SUITE_P(Rows, Send_forms,
    testing::Values(
        // python-can's own writing: upper-case identifier, lower-case unpadded bytes.
        Send_row {" send 123 2 11 22 ", 0x123, {0x11, 0x22}, 2},
        Send_row {" send 1A 3 1 a ff ", 0x01A, {0x01, 0x0A, 0xFF}, 3},
        Send_row {" send 7FF 0  ", 0x7FF, {}, 0},
        // Eight digits, or a value past 7FF, make the identifier extended.
        Send_row {" send 00000123 1 5 ", 0x123 | RAVDLL_ID_EXTENDED, {0x05}, 1},
        Send_row {" send 1FFFFFFF 0 ", 0x1FFFFFFF | RAVDLL_ID_EXTENDED, {}, 0},
        Send_row {" send 800 0 ", 0x800 | RAVDLL_ID_EXTENDED, {}, 0},
        // A DLC with no bytes: a remote frame of that length.
        Send_row {" send 456 4  ", 0x456 | RAVDLL_ID_REMOTE, {}, 4},
        Send_row {" send 18DAF110 8 ", 0x18DAF110 | RAVDLL_ID_EXTENDED | RAVDLL_ID_REMOTE, {}, 8},
        Send_row {"\tsend\r\n123 1 80", 0x123, {0x80}, 1}));

// problem is a part of the expected message, not the whole of it, so the wording around it may
// change without breaking a row.
struct Bad_row {
    const char* text;
    Command_kind kind;
    const char* problem;
};

void PrintTo(const Bad_row& r, std::ostream* os) { *os << '"' << r.text << '"'; }

class Bad_commands : public testing::TestWithParam<Bad_row> { };

TEST_P(Bad_commands, SayWhy)
{
    // The Command owns what is checked next: a refused text still gives a kind and a reason, not
    // an exception.
    const Command c = Parse_command(GetParam().text);
    EXPECT_EQ(c.kind, GetParam().kind);
    EXPECT_NE(c.problem.find(GetParam().problem), std::string::npos) << c.problem;
}

INSTANTIATE_TEST_SUITE_P(Rows, Bad_commands,
    testing::Values(Bad_row {"", Command_kind::malformed, "empty"},
        Bad_row {"   ", Command_kind::malformed, "empty"},
        Bad_row {" frobnicate ", Command_kind::malformed, "unknown command"},
        Bad_row {" isotpmode ", Command_kind::unsupported, "not served"},
        Bad_row {" subscribe 0 0 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" subscribe 0 ", Command_kind::malformed, "bad interval"},
        Bad_row {" sendrtr 123 9 ", Command_kind::malformed, "bad data length"},
        Bad_row {" sendrtr 123 1 11 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" muxfilter 0 0 123 1 ff 0 0 0 0 0 0 0 ", Command_kind::malformed, "bad frame count"},
        Bad_row {" muxfilter 0 0 123 2 ff 0 0 0 0 0 0 0 1 ", Command_kind::malformed, "8 bytes per frame"},
        Bad_row {" statistics ", Command_kind::malformed, "bad interval"},
        Bad_row {" statistics x ", Command_kind::malformed, "bad interval"},
        Bad_row {" open ", Command_kind::malformed, "one bus name"},
        Bad_row {" open a b ", Command_kind::malformed, "one bus name"},
        Bad_row {" rawmode now ", Command_kind::malformed, "no arguments"},
        Bad_row {" send ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send 123 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send 20000000 0 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send 123456789 0 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send x12 0 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send 123 9 ", Command_kind::malformed, "bad data length"},
        Bad_row {" send 123 10 ", Command_kind::malformed, "bad data length"},
        Bad_row {" send 123 2 11 ", Command_kind::malformed, "do not match"},
        Bad_row {" send 123 1 11 22 ", Command_kind::malformed, "do not match"},
        Bad_row {" send 123 1 100 ", Command_kind::malformed, "bad data byte"},
        Bad_row {" send 123 1 g ", Command_kind::malformed, "bad data byte"},
        Bad_row {" add 0 ", Command_kind::malformed, "bad interval"},
        Bad_row {" add 0 1000000 123 0 ", Command_kind::malformed, "bad interval"},
        Bad_row {" add 86401 0 123 0 ", Command_kind::malformed, "bad interval"},
        Bad_row {" delete ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send -0 0 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send -123 0 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send E0000000 0 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send - 0 ", Command_kind::malformed, "bad identifier"},
        Bad_row {" send 123 1 \x01 ", Command_kind::malformed, "control characters"},
        Bad_row {" send 123 1 \xff ", Command_kind::malformed, "non-ASCII"}));

// SavvyCAN writes an extended identifier with bit 31 set, as socketcand
// reads it (%x, bit 31 the extended flag), and Qt 6.4 builds write it as a
// signed number.
TEST(Commands, ExtendedIdentifierWithItsFlagBit)
{
    struct Row {
        const char* text;
        uint32_t identifier;
    };
    for (const Row& r : {Row {" send 92345678 1 2 ", 0x12345678u}, Row {" send -6dcba988 1 1 ", 0x12345678u},
             Row {" send 80000123 1 1 ", 0x123u}, Row {" send 9FFFFFFF 1 1 ", 0x1FFFFFFFu},
             Row {" send 12345678 1 1 ", 0x12345678u}, Row {" send 00000001 1 1 ", 0x1u}}) {
        const Command c = Parse_command(r.text);
        ASSERT_EQ(c.kind, Command_kind::send) << r.text << ": " << c.problem;
        EXPECT_EQ(c.frame.identifier, r.identifier | RAVDLL_ID_EXTENDED) << r.text;
    }
}

// One accepted example for each command that carries more than a frame to send, with the fields
// that the parser must fill for it.
TEST(Commands, OpenAddUpdateDelete)
{
    const Command open = Parse_command(" open ravik0 ");
    EXPECT_EQ(open.kind, Command_kind::open);
    EXPECT_EQ(open.bus, "ravik0");
    const Command add = Parse_command(" add 1 500000 123 2 aa bb ");
    ASSERT_EQ(add.kind, Command_kind::add) << add.problem;
    // Seconds and microseconds are joined into one number: 1 * 1000000 + 500000.
    EXPECT_EQ(add.interval_us, 1500000u);
    EXPECT_EQ(add.frame.identifier, 0x123u);
    EXPECT_EQ(add.frame.data[1], 0xBB);
    EXPECT_EQ(Parse_command(" update 123 1 1 ").kind, Command_kind::update);
    // sendrtr has no kind of its own. It parses to a send with the remote flag, the same result as
    // "send 456 4".
    const Command rtr = Parse_command(" sendrtr 456 4 ");
    ASSERT_EQ(rtr.kind, Command_kind::send) << rtr.problem;
    EXPECT_EQ(rtr.frame.identifier, 0x456u | RAVDLL_ID_REMOTE);
    EXPECT_EQ(rtr.frame.length, 4);
    const Command sub = Parse_command(" subscribe 0 250000 18DAF110 ");
    ASSERT_EQ(sub.kind, Command_kind::subscribe) << sub.problem;
    // Zero seconds and 250000 microseconds. The interval uses the same two words as in add.
    EXPECT_EQ(sub.interval_us, 250000u);
    EXPECT_EQ(sub.frame.identifier, 0x18DAF110u | RAVDLL_ID_EXTENDED);
    EXPECT_EQ(Parse_command(" unsubscribe 123 ").kind, Command_kind::unsubscribe);
    // The 2 counts data bytes here, and ff and 0f fill the start of a single mask.
    const Command filter = Parse_command(" filter 0 0 123 2 ff 0f ");
    ASSERT_EQ(filter.kind, Command_kind::filter) << filter.problem;
    ASSERT_EQ(filter.masks.size(), 1u);
    EXPECT_EQ(filter.masks[0][1], 0x0F);
    EXPECT_TRUE(Parse_command(" filter 0 0 123 4 ").masks.empty()); // every frame
    // Here the 2 counts frames of 8 bytes each, so 16 bytes follow. The tenth one, ff, is the
    // second byte of the second mask.
    const Command mux = Parse_command(" muxfilter 0 0 123 2 ff 0 0 0 0 0 0 0 1 ff 0 0 0 0 0 0 ");
    ASSERT_EQ(mux.kind, Command_kind::muxfilter) << mux.problem;
    ASSERT_EQ(mux.masks.size(), 2u);
    EXPECT_EQ(mux.masks[1][1], 0xFF);
    const Command stats = Parse_command(" statistics 1000 ");
    ASSERT_EQ(stats.kind, Command_kind::statistics);
    // statistics takes milliseconds, unlike add and subscribe, so 1000 becomes 1000000
    // microseconds.
    EXPECT_EQ(stats.interval_us, 1000000u);
    EXPECT_EQ(Parse_command(" controlmode ").kind, Command_kind::controlmode);
    const Command del = Parse_command(" delete 00000123 ");
    EXPECT_EQ(del.kind, Command_kind::remove);
    // A delete must name the identifier in the same form as the add did: 00000123 is the extended
    // one and differs from 123.
    EXPECT_EQ(del.frame.identifier, 0x123u | RAVDLL_ID_EXTENDED);
}

// Compares whole strings, because clients parse this text and each space, digit count and letter
// case matters to them.
TEST(Frames, AsTheProtocolWritesThem)
{
    // Fills all eight data bytes whatever the length, so a writer that ignores the length would
    // show 22 or AC where the text must have ended.
    auto frame = [](uint32_t identifier, int32_t length) {
        return Can_frame {identifier, {0x11, 0x22, 0xAC, 0, 0, 0, 0, 0xFF}, length};
    };
    // The time is given in microseconds and split at the last six digits: 1700000000123456 becomes
    // 1700000000.123456.
    EXPECT_EQ(Frame_message(frame(0x123, 2), 1700000000123456), " < frame 123 1700000000.123456 1122 >");
    // The fraction is padded to six digits, so 5 microseconds read 0.000005.
    EXPECT_EQ(Frame_message(frame(0x1FFCABCD | RAVDLL_ID_EXTENDED, 8), 5),
        " < frame 1FFCABCD 0.000005 1122AC00000000FF >");
    // An extended identifier is written with eight digits even when its value is 1, which keeps it
    // distinct from standard 001.
    EXPECT_EQ(Frame_message(frame(0x001 | RAVDLL_ID_EXTENDED, 1), 0), " < frame 00000001 0.000000 11 >");
    // With no data the space before and the space after it both remain, hence two in a row.
    EXPECT_EQ(Frame_message(frame(0x7FF, 0), 1000000), " < frame 7FF 1.000000  >");
    // Remote frames: their own text, with the length.
    EXPECT_EQ(Frame_message(frame(0x456 | RAVDLL_ID_REMOTE, 4), 1000000), " < rtr 456 1.000000 4 >");
    EXPECT_EQ(Frame_message(frame(0x18DAF110 | RAVDLL_ID_EXTENDED | RAVDLL_ID_REMOTE, 0), 0),
        " < rtr 18DAF110 0.000000 0 >");
    // The class 0x40 is written as an eight-digit identifier with bit 0x20000000 added.
    EXPECT_EQ(Error_frame_message(0x40, 1700000000123456), " < error 20000040 1700000000.123456 >");
    // An error text starts with '<' directly, while the frame texts start with a space.
    EXPECT_EQ(Error_message("too many clients"), "< error too many clients >");
}

// Splits `input` fed in pieces of `piece` bytes; "M:text" for messages, "B:why" for bad input.
std::vector<std::string> Split(const std::string& input, size_t piece, size_t limit = 16)
{
    // One reader serves all the pieces, since it has to remember a message that is cut between two
    // of them.
    Message_reader reader(limit);
    std::vector<std::string> out;
    std::string text;
    for (size_t at = 0; at < input.size(); at += piece) {
        std::string_view rest = std::string_view(input).substr(at, piece);
        // One piece can complete several messages, so Next is asked again until it has nothing
        // more to give from this piece.
        for (;;) {
            const Message_reader::Result r = reader.Next(rest, text);
            if (r == Message_reader::Result::none) break;
            out.push_back((r == Message_reader::Result::message ? "M:" : "B:") + text);
        }
    }
    return out;
}

// The name becomes part of the test's name, so it must be unique among the rows and made of
// letters, digits and underscores.
struct Split_row {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
};

void PrintTo(const Split_row& r, std::ostream* os) { *os << r.name; }

class Stream_split : public testing::TestWithParam<Split_row> { };

TEST_P(Stream_split, InAnyPieces)
{
    // Pieces of 1 cut at every byte, pieces of 3 cut inside messages at shifting places, and 1000
    // is longer than any row and delivers it whole. The result must not depend on the cut.
    for (size_t piece : {size_t(1), size_t(3), size_t(1000)})
        EXPECT_EQ(Split(GetParam().input, piece), GetParam().expected) << "pieces of " << piece;
}

// With the limit of 16, the 21 bytes between the first brackets of the overlong row are refused
// once, and reading resumes at the next '<'. A '<' inside a message drops what came before it and
// starts a new message, so "< a < b >" still yields b. Stray bytes are reported once per run: xyz
// gives one report and q, after a message, another. White space between messages gives none.
INSTANTIATE_TEST_SUITE_P(Rows, Stream_split,
    testing::Values(Split_row {"back_to_back", "< a >< b >", {"M: a ", "M: b "}},
        Split_row {"white_space_between", " \r\n< a >\t < b >\n", {"M: a ", "M: b "}},
        Split_row {"garbage_once_per_run", "xyz< a >q",
            {"B:bytes outside a message", "M: a ", "B:bytes outside a message"}},
        Split_row {"overlong_then_resync", "< 0123456789abcdefXYZ >< ok >", {"B:command too long", "M: ok "}},
        Split_row {"bracket_inside", "< a < b >", {"B:'<' inside a message", "M: b "}},
        Split_row {"unfinished_is_kept", "< a", {}},
        Split_row {"closing_bracket_alone", "> < a >", {"B:bytes outside a message", "M: a "}}),
    [](const testing::TestParamInfo<Split_row>& i) { return std::string(i.param.name); });

} // namespace
