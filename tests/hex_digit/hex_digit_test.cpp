/*
 * Checks Hex_digit against a lookup in a string of the sixteen digits for every char value, and
 * Parse_hex against a table of texts with their expected outcomes.
 */
#include "hex_digit.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace ravik::hex_digit;

namespace {

TEST(Hex_digit, EveryCharacter)
{
    const std::string digits = "0123456789abcdef";
    // Counts in an int, since a char could never exceed CHAR_MAX and the loop would not end.
    for (int c = CHAR_MIN; c <= CHAR_MAX; ++c) {
        const char ch = static_cast<char>(c);
        // Capitals fold to lower case first: 'C' becomes 'c', found at index 12.
        size_t at = digits.find(static_cast<char>(ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch));
        if (ch == '\0') at = std::string::npos;
        EXPECT_EQ(Hex_digit(ch), at == std::string::npos ? -1 : int(at)) << c;
    }
}

struct Hex_row {
    const char* text;
    size_t max_digits;
    bool parses;
    uint32_t value;
};

constexpr Hex_row Hex_rows[] = {
    {"0", 1, true, 0},
    {"fF", 2, true, 0xFF},
    {"7FF", 8, true, 0x7FF},
    {"FFFFFFFF", 8, true, 0xFFFFFFFF},
    {"1FFFFFFF", 8, true, 0x1FFFFFFF},
    {"", 8, false, 0},
    {"123", 2, false, 0},
    {"123456789", 9, false, 0}, // never more than 32 bits
    {"12G", 8, false, 0},
    {"-1", 8, false, 0},
    {" 1", 8, false, 0},
    {"0x1", 8, false, 0},
};

TEST(Parse_hex, Rows)
{
    for (const Hex_row& row : Hex_rows) {
        SCOPED_TRACE(row.text);
        // A marker that no row expects as its value, so a write on failure shows.
        uint32_t out = 0xEEEEEEEE;
        ASSERT_EQ(Parse_hex(row.text, row.max_digits, out), row.parses);
        EXPECT_EQ(out, row.parses ? row.value : 0xEEEEEEEE) << "untouched on failure";
    }
}

} // namespace
