// CAN frames as text: cansend's syntax in, candump's layout out.
#pragma once

#include "ravdll.h"

#include <cstdint>
#include <string>
#include <string_view>

struct Can_frame {
    uint32_t identifier; // RAVDLL's identifier value, with RAVDLL_ID_EXTENDED / RAVDLL_ID_REMOTE
    uint8_t data[8];
    int32_t length; // 0-8
};

// "123#1122", "12345678#R", "7FF#11.22.33": 3 hex digits make a standard
// identifier (up to 7FF), 8 an extended one (up to 1FFFFFFF); up to 8 data
// bytes, '.' allowed between bytes. False for anything else.
bool Parse_frame(std::string_view text, Can_frame& out);

// The frame back in cansend's syntax, for messages.
std::string Frame_text(const Can_frame& frame);

// "(1700000000.123456) ravik0 123 [2] 11 22"; remote frames show R in
// place of data. `data` may be null when length is 0.
std::string Dump_line(int64_t time_us, int device, uint32_t identifier, const uint8_t* data, int32_t length);
