// Builds Intel HEX record lines for the loader's tests, independently of the reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Only the low 16 bits of the address fit; higher ones need a type 4 record before. Data must stay
// within 255 bytes. Type 4 with 00 50 sums to 02 + 04 + 50 = 56, so the checksum is AA and the
// line :020000040050AA.
inline std::string Hex_record(uint32_t address, uint8_t type, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> body = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
        static_cast<uint8_t>(address), type};
    body.insert(body.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
    body.push_back(static_cast<uint8_t>(0 - sum));
    std::string line = ":";
    char digits[3];
    for (uint8_t b : body) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line;
}

inline std::string Hex_data(uint32_t address, const std::vector<uint8_t>& data)
{
    return Hex_record(address, 0, data);
}

// Values wrap after 255.
inline std::vector<uint8_t> Bytes_from(uint8_t first, size_t count)
{
    std::vector<uint8_t> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// Has no line ending; callers add it.
inline const std::string Eof_record = ":00000001FF";
