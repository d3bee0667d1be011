#include "tools/ravik_can_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Parse_row {
    const char* text;
    bool ok;
    uint32_t identifier;
    std::vector<uint8_t> data;
    const char* canonical; // Frame_text of the result
};

const Parse_row Parse_rows[] = {
    {"123#1122", true, 0x123, {0x11, 0x22}, "123#1122"},
    {"7FF#", true, 0x7FF, {}, "7FF#"},
    {"000#00", true, 0x000, {0x00}, "000#00"},
    {"123#R", true, 0x40000123, {}, "123#R"},
    {"12345678#R", true, 0xD2345678, {}, "12345678#R"},
    {"1FFFFFFF#0102030405060708", true, 0x9FFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8}, "1FFFFFFF#0102030405060708"},
    {"00000123#aB", true, 0x80000123, {0xAB}, "00000123#AB"},
    {"123#11.22.33", true, 0x123, {0x11, 0x22, 0x33}, "123#112233"},
    {"abc#de", false, 0, {}, nullptr}, // beyond 11 bits
    {"800#11", false, 0, {}, nullptr},
    {"20000000#11", false, 0, {}, nullptr}, // beyond 29 bits
    {"12#11", false, 0, {}, nullptr},
    {"1234#11", false, 0, {}, nullptr},
    {"123", false, 0, {}, nullptr},
    {"", false, 0, {}, nullptr},
    {"#11", false, 0, {}, nullptr},
    {"123#112", false, 0, {}, nullptr},
    {"123#010203040506070809", false, 0, {}, nullptr},
    {"123#11..22", false, 0, {}, nullptr},
    {"123#11.", false, 0, {}, nullptr},
    {"123#.11", false, 0, {}, nullptr},
    {"123##1122", false, 0, {}, nullptr},
    {"123#R1", false, 0, {}, nullptr},
    {"12G#11", false, 0, {}, nullptr},
    {"123#1G", false, 0, {}, nullptr},
    {"-23#11", false, 0, {}, nullptr},
};

TEST(Parse_frame, Rows)
{
    for (const Parse_row& row : Parse_rows) {
        SCOPED_TRACE(row.text);
        Can_frame f {0xEEEEEEEE, {}, 99};
        ASSERT_EQ(Parse_frame(row.text, f), row.ok);
        if (!row.ok) {
            EXPECT_EQ(f.identifier, 0xEEEEEEEEu) << "left untouched on failure";
            continue;
        }
        EXPECT_EQ(f.identifier, row.identifier);
        ASSERT_EQ(f.length, static_cast<int32_t>(row.data.size()));
        EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.length), row.data);
        EXPECT_EQ(Frame_text(f), row.canonical);
    }
}

struct Dump_row {
    int64_t time_us;
    int device;
    uint32_t identifier;
    std::vector<uint8_t> data; // empty: null address
    int32_t length;
    const char* line;
};

const Dump_row Dump_rows[] = {
    {1700000000123456, 0, 0x123, {0x11, 0x22}, 2, "(1700000000.123456) ravik0 123 [2] 11 22"},
    {5, 1, 0x80012345, {1, 2, 3, 4, 5, 6, 7, 0xFF}, 8,
        "(0.000005) ravik1 00012345 [8] 01 02 03 04 05 06 07 FF"},
    {0, 0, 0x9FFCABCD, {0xAA}, 1, "(0.000000) ravik0 1FFCABCD [1] AA"},
    {0, 0, 0x40000123, {}, 0, "(0.000000) ravik0 123 [0] R"},
    {0, 0, 0xC0000001, {}, 0, "(0.000000) ravik0 00000001 [0] R"},
    {0, 0, 0x7FF, {}, 0, "(0.000000) ravik0 7FF [0]"},
    // Bits outside the identifier are not shown.
    {0, 0, 0x2000F923, {0x01}, 1, "(0.000000) ravik0 123 [1] 01"},
};

TEST(Dump_line, Rows)
{
    for (const Dump_row& row : Dump_rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(Dump_line(row.time_us, row.device, row.identifier,
                      row.data.empty() ? nullptr : row.data.data(), row.length),
            row.line);
    }
}

} // namespace
