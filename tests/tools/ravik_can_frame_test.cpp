/*
 * Checks the text and matching rules for CAN frames by running tables of rows through the parser,
 * the line formatters and the filters. Frame text becomes a Can_frame and goes back through
 * Frame_text, so a row tests both directions; the line tests instead build frames with
 * Received_frame from a raw identifier, data address and length. Throughout, bit 31 of an
 * identifier marks an extended frame and bit 30 a remote one. Rows share no state, so a new case
 * needs only a new row.
 */
#include "ravik_can_frame.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ravik::tools;

namespace {

// In a row that fails to parse, only text and problem count; the other fields are fillers, which
// is why canonical may be null there.
struct Parse_row {
    const char* text;
    const char* problem; // empty: parses
    uint32_t identifier;
    std::vector<uint8_t> data; // a remote frame: its length in zeros
    const char* canonical;     // Frame_text of the result
};

// The number of digits is judged before the value: 1234#11 gets this message, while 800#11 has the
// right three digits and gets the range message instead.
constexpr const char* Id_digits =
    "the identifier must be 3 hex digits (standard, up to 7FF) or 8 (extended, up to 1FFFFFFF)";
constexpr const char* Data_pairs = "the data must be pairs of hex digits, '.' allowed between bytes";
constexpr const char* Remote_length = "a remote frame is R or R with its length 0-8, as in 123#R3";

// The flags are added to the identifier: 12345678#R gives 0x12345678 | 0x80000000 | 0x40000000 =
// 0xD2345678. Eight digits make a frame extended however small the value, so 00000123 gives
// 0x80000123. The canonical text is upper case without dots, and R0 becomes plain R because both
// mean length 0.
const Parse_row Parse_rows[] = {
    {"123#1122", "", 0x123, {0x11, 0x22}, "123#1122"},
    {"7FF#", "", 0x7FF, {}, "7FF#"},
    {"000#00", "", 0x000, {0x00}, "000#00"},
    {"123#R", "", 0x40000123, {}, "123#R"},
    {"123#r", "", 0x40000123, {}, "123#R"},
    {"12345678#R", "", 0xD2345678, {}, "12345678#R"},
    // cansend's remote frame with a length.
    {"123#R1", "", 0x40000123, {0}, "123#R1"},
    {"123#R3", "", 0x40000123, {0, 0, 0}, "123#R3"},
    {"1FFFFFFF#R8", "", 0xDFFFFFFF, {0, 0, 0, 0, 0, 0, 0, 0}, "1FFFFFFF#R8"},
    {"123#R0", "", 0x40000123, {}, "123#R"},
    {"1FFFFFFF#0102030405060708", "", 0x9FFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8}, "1FFFFFFF#0102030405060708"},
    {"00000123#aB", "", 0x80000123, {0xAB}, "00000123#AB"},
    {"123#11.22.33", "", 0x123, {0x11, 0x22, 0x33}, "123#112233"},
    {"abc#de", "a standard identifier goes up to 7FF", 0, {}, nullptr},
    {"800#11", "a standard identifier goes up to 7FF", 0, {}, nullptr},
    {"20000000#11", "an extended identifier goes up to 1FFFFFFF", 0, {}, nullptr},
    {"12#11", Id_digits, 0, {}, nullptr},
    {"1234#11", Id_digits, 0, {}, nullptr},
    {"123", "no '#' between the identifier and the data", 0, {}, nullptr},
    {"", "no '#' between the identifier and the data", 0, {}, nullptr},
    {"#11", Id_digits, 0, {}, nullptr},
    {"123#112", Data_pairs, 0, {}, nullptr},
    {"123#010203040506070809", "more than 8 data bytes: classic CAN frames carry up to 8", 0, {}, nullptr},
    {"123#11..22", Data_pairs, 0, {}, nullptr},
    {"123#11.", Data_pairs, 0, {}, nullptr},
    {"123#.11", Data_pairs, 0, {}, nullptr},
    {"123##1122",
        "CAN FD frames (##) are not supported: the RAVIK interface carries classic CAN frames of up to 8 "
        "data bytes",
        0, {}, nullptr},
    {"123#R9", Remote_length, 0, {}, nullptr},
    {"123#R12", Remote_length, 0, {}, nullptr},
    {"123#RR", Remote_length, 0, {}, nullptr},
    {"12G#11", Id_digits, 0, {}, nullptr},
    {"123#1G", Data_pairs, 0, {}, nullptr},
    {"-23#11", Id_digits, 0, {}, nullptr},
};

TEST(Parse_frame, Rows)
{
    for (const Parse_row& row : Parse_rows) {
        SCOPED_TRACE(row.text);
        // Starts from values no row expects, so a parse that reports success without filling the
        // frame, or fails after changing the identifier, shows up.
        Can_frame f {0xEEEEEEEE, {}, 99};
        ASSERT_EQ(Parse_frame(row.text, f), row.problem);
        if (*row.problem) {
            EXPECT_EQ(f.identifier, 0xEEEEEEEEu) << "left untouched on failure";
            continue;
        }
        EXPECT_EQ(f.identifier, row.identifier);
        // Must stop the test on a mismatch: the next line reads f.length bytes from f.data, and a
        // wrong length could run past its end.
        ASSERT_EQ(f.length, static_cast<int32_t>(row.data.size()));
        EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.length), row.data);
        EXPECT_EQ(Frame_text(f), row.canonical);
    }
}

// The length stands apart from the data because a remote frame can ask for bytes while carrying
// none.
struct Line_row {
    int64_t time_us;
    int device;
    uint32_t identifier;
    std::vector<uint8_t> data; // empty: null address
    int32_t length;
    const char* dump; // the normal layout, absolute time
    const char* log;  // candump's log format
};

// Times are in microseconds: 5 prints as 0.000005 in the dump, but with seconds padded to ten
// digits in the log. In the last row 0x2000F923 has neither flag bit set, so it is standard and
// shows 0xF923 & 0x7FF = 123.
const Line_row Line_rows[] = {
    {1700000000123456, 0, 0x123, {0x11, 0x22}, 2, "(1700000000.123456) ravik0 123 [2] 11 22",
        "(1700000000.123456) ravik0 123#1122"},
    {5, 1, 0x80012345, {1, 2, 3, 4, 5, 6, 7, 0xFF}, 8,
        "(0.000005) ravik1 00012345 [8] 01 02 03 04 05 06 07 FF",
        "(0000000000.000005) ravik1 00012345#01020304050607FF"},
    {0, 0, 0x9FFCABCD, {0xAA}, 1, "(0.000000) ravik0 1FFCABCD [1] AA",
        "(0000000000.000000) ravik0 1FFCABCD#AA"},
    {0, 0, 0x40000123, {}, 0, "(0.000000) ravik0 123 [0] R", "(0000000000.000000) ravik0 123#R"},
    {0, 0, 0xC0000001, {}, 0, "(0.000000) ravik0 00000001 [0] R", "(0000000000.000000) ravik0 00000001#R"},
    // A remote frame asking for 3 bytes: whatever the data address holds is not shown.
    {0, 0, 0x40000123, {9, 9, 9}, 3, "(0.000000) ravik0 123 [3] R", "(0000000000.000000) ravik0 123#R3"},
    {0, 0, 0x7FF, {}, 0, "(0.000000) ravik0 7FF [0]", "(0000000000.000000) ravik0 7FF#"},
    // Bits outside the identifier are not shown.
    {0, 0, 0x2000F923, {0x01}, 1, "(0.000000) ravik0 123 [1] 01", "(0000000000.000000) ravik0 123#01"},
};

TEST(Lines, Rows)
{
    for (const Line_row& row : Line_rows) {
        SCOPED_TRACE(row.dump);
        const Can_frame f =
            Received_frame(row.identifier, row.data.empty() ? nullptr : row.data.data(), row.length);
        EXPECT_EQ(Dump_line(Time_mode::absolute, row.time_us, row.device, f), row.dump);
        EXPECT_EQ(Log_line(row.time_us, row.device, f), row.log);
    }
}

// The time passed in is already the difference; the mode only selects the layout. Seconds are
// padded to three digits and grow when they need more, as 1000000000 microseconds gives
// 1000.000000.
TEST(Lines, RelativeTimesAsCandumpShowsThem)
{
    const Can_frame f = Received_frame(0x123, nullptr, 0);
    EXPECT_EQ(Dump_line(Time_mode::delta, 1234567, 0, f), "(001.234567) ravik0 123 [0]");
    EXPECT_EQ(Dump_line(Time_mode::zero, 0, 0, f), "(000.000000) ravik0 123 [0]");
    EXPECT_EQ(Dump_line(Time_mode::zero, 1000000000, 0, f), "(1000.000000) ravik0 123 [0]");
}

// candump's -x, -a, -c.
TEST(Dump_line, Styles)
{
    const uint8_t data[] = {0x41, 0x42, 0x00, 0x7F};
    const Can_frame f = Received_frame(0x123, data, 4);
    // An extended remote frame of length 2 with a null address: there are no data bytes to read,
    // only a length to show.
    const Can_frame r = Received_frame(0x80000123 | 0x40000000, nullptr, 2);
    struct Row {
        Dump_style style;
        int device;
        const Can_frame& frame;
        const char* line;
    };
    // The text column lines up after room for eight bytes: four bytes take 11 characters instead
    // of 23, so 12 more spaces join the usual 3. Bytes 00 and 7F are unprintable and show as dots,
    // and a remote frame gets no text column at all. The colour follows the device, 34 for 0 and
    // 31 for 1, and is reset at the end of the line.
    const Row rows[] = {
        {{true, false, false}, 0, f, "(000.000001) ravik0 RX - - 123 [4] 41 42 00 7F"},
        {{false, true, false}, 0, f, "(000.000001) ravik0 123 [4] 41 42 00 7F               'AB..'"},
        {{false, true, false}, 0, r, "(000.000001) ravik0 00000123 [2] R"},
        {{false, false, true}, 0, f, "\033[34m(000.000001) ravik0 123 [4] 41 42 00 7F\033[0m"},
        {{false, false, true}, 1, r, "\033[31m(000.000001) ravik1 00000123 [2] R\033[0m"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Dump_line(Time_mode::zero, 1, row.device, row.frame, row.style), row.line);
}

struct Filter_row {
    const char* filters;
    const char* problem; // empty: parses
    std::vector<uint32_t> pass, block;
};

// An eight-digit filter identifier gains the extended flag, which counts only if the mask holds
// bit 31: 12345678:DFFFFFFF compares against 0x92345678. Without j one passing filter is enough,
// so 0x300 passes 123:7FF,200~700 through the second. The j may stand first or last, in either
// case, and alone it leaves no filter to refuse a frame.
const Filter_row Filter_rows[] = {
    // candump's matching: the frame's identifier value with its flags, in the mask's bits.
    {"123:7FF", "", {0x123, 0x40000123, 0x80000123, 0x80001123}, {0x124, 0x523}},
    {"123:C00007FF", "", {0x123}, {0x40000123, 0x80000123}}, // standard data frames only
    {"123:800007FF", "", {0x123, 0x40000123}, {0x80000123}},
    {"120:7F0", "", {0x120, 0x12F}, {0x130}},
    {"12345678:1FFFFFFF", "", {0x92345678, 0xD2345678}, {0x12345678 & 0x7FF, 0x92345679}},
    {"12345678:DFFFFFFF", "", {0x92345678}, {0xD2345678, 0x92345679}},
    {"00000000:80000000", "", {0x80000000, 0x9FFFFFFF}, {0x000, 0x7FF}},
    {"0:0", "", {0x000, 0x7FF, 0x40000123, 0x9FFFFFFF}, {}},
    {"123~7FF", "", {0x124}, {0x123, 0x40000123, 0x80000123}},
    {"123:7FF,200~700", "", {0x123, 0x300, 0x80000300}, {0x200, 0x2FF}},
    // j: every filter must pass.
    {"100:700,105~7FF,j", "", {0x100, 0x1FF}, {0x105, 0x200}},
    {"J,100:700,1F0:7F0", "", {0x1F0, 0x1FF}, {0x100, 0x200}},
    {"j", "", {0x123, 0x80000000}, {}},
    {"123", "'123' is not a filter: ID:MASK or ID~MASK, e.g. 123:7FF", {}, {}},
    {"123:7FF,", "'' is not a filter: ID:MASK or ID~MASK, e.g. 123:7FF", {}, {}},
    {"#FFFFFFFF", "'#FFFFFFFF': error frames cannot be filtered: the RAVIK interface reports no error frames",
        {}, {}},
    {"123456789:7FF", "'123456789:7FF': the identifier must be 1 to 8 hex digits", {}, {}},
    {"12G:7FF", "'12G:7FF': the identifier must be 1 to 8 hex digits", {}, {}},
    {"123:", "'123:': the mask must be 1 to 8 hex digits", {}, {}},
    {"123:1FFFFFFFF", "'123:1FFFFFFFF': the mask must be 1 to 8 hex digits", {}, {}},
};

TEST(Filters, Rows)
{
    for (const Filter_row& row : Filter_rows) {
        SCOPED_TRACE(row.filters);
        std::vector<Can_filter> filters;
        ASSERT_EQ(Parse_filters(row.filters, filters), row.problem);
        if (*row.problem) {
            // A failure must not leave the filters read before it: 123:7FF, has a good first
            // filter and an empty second.
            EXPECT_TRUE(filters.empty());
            continue;
        }
        for (uint32_t id : row.pass) EXPECT_TRUE(Filters_pass(filters, id)) << std::hex << id;
        for (uint32_t id : row.block) EXPECT_FALSE(Filters_pass(filters, id)) << std::hex << id;
    }
}

// An empty list needs its own rule, since a search for one passing filter would find none and
// refuse every frame.
TEST(Filters, NonePassesAll) { EXPECT_TRUE(Filters_pass({}, 0x123)); }

} // namespace
