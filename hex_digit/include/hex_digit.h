// Hex digits in text: one reading for every text form the system takes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ravik::hex_digit {

// 0..15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 otherwise.
int Hex_digit(char c);

// 1 to `max_digits` hex digits (`max_digits` at most 8) as their value,
// most significant first. False for anything else, and `out` is untouched.
bool Parse_hex(std::string_view text, size_t max_digits, uint32_t& out);

} // namespace ravik::hex_digit
