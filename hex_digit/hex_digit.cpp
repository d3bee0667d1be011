/*
 * Converts hex text to numbers through a table filled at compile time and indexed by character.
 */
#include "hex_digit.h"

#include <array>
#include <climits>

namespace ravik::hex_digit {

namespace {

constexpr std::array<int8_t, 1 << CHAR_BIT> Digit_values = [] {
    std::array<int8_t, 1 << CHAR_BIT> values {};
    values.fill(-1);
    for (int i = 0; i < 10; ++i) values['0' + i] = int8_t(i);
    for (int i = 0; i < 6; ++i) values['a' + i] = values['A' + i] = int8_t(10 + i);
    return values;
}();

} // namespace

// Without the cast, a character above 0x7F would index below the table where char is signed.
int Hex_digit(char c) { return Digit_values[static_cast<unsigned char>(c)]; }

bool Parse_hex(std::string_view text, size_t max_digits, uint32_t& out)
{
    if (text.empty() || text.size() > max_digits || text.size() > 8) return false;
    uint32_t value = 0;
    for (char c : text) {
        const int digit = Hex_digit(c);
        if (digit < 0) return false;
        // "1F" goes 0, 1, then 1 << 4 | 15 = 31.
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    out = value;
    return true;
}

} // namespace ravik::hex_digit
