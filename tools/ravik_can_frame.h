// CAN frames as text: cansend's syntax in; candump's layout and log format
// out; candump's identifier filters.
#pragma once

#include "ravdll.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::tools {

struct Can_frame {
    uint32_t identifier; // RAVDLL's identifier value, with RAVDLL_ID_EXTENDED / RAVDLL_ID_REMOTE
    uint8_t data[8];     // a remote frame's data bytes are zero
    int32_t length;      // 0-8; a remote frame's requested length
};

// "123#1122", "12345678#R", "123#R3", "7FF#11.22.33": 3 hex digits make a
// standard identifier (up to 7FF), 8 an extended one (up to 1FFFFFFF); up to
// 8 data bytes, '.' allowed between bytes; R, optionally followed by the
// length 0-8, makes a remote frame. Returns an empty string, or what is
// wrong with the text (and leaves `out` untouched).
std::string Parse_frame(std::string_view text, Can_frame& out);

// The frame in cansend's syntax, as candump's log format writes it:
// "123#1122", "12345678#R", "123#R3".
std::string Frame_text(const Can_frame& frame);

// The identifier's value as the frame text writes it: 3 hex digits for a
// standard identifier, 8 for an extended one ("123", "12345678").
std::string Identifier_text(uint32_t identifier);

// The data bytes as hex pairs, "1122"; empty for a remote frame.
std::string Data_text(const Can_frame& frame);

// The frame as the receive callback gives it; `data` may be null.
Can_frame Received_frame(uint32_t identifier, const uint8_t* data, int32_t length);

// Microseconds since 1970.
int64_t Now_us();

// How the normal layout shows time: seconds since 1970, since the previous
// frame, or since the first frame (candump's -t a, d, z).
enum class Time_mode { absolute, delta, zero };

// "(1700000000.123456) ravik0 123 [2] 11 22"; remote frames show R in place
// of data. `time_us` is already relative for the delta and zero modes, which
// show it as candump does: "(000.000123)".
// candump's -x, -a and -c: "RX - - " before the identifier (the interface
// tells no own frames, so every frame is RX), the data as ASCII after it
// ("   'AB.'", bytes outside 20-7E as '.'), the line in the interface's colour.
struct Dump_style {
    bool extra = false;
    bool ascii = false;
    bool colour = false;
};
// `stamp`, when given, is the time as shown instead of time_us (candump -t A: the local date and time).
std::string Dump_line(Time_mode mode, int64_t time_us, int device, const Can_frame& frame,
    const Dump_style& style = {}, const std::string& stamp = {});

// candump's log format: "(1700000000.123456) ravik0 123#1122".
std::string Log_line(int64_t time_us, int device, const Can_frame& frame);

// An identifier filter, as candump's: "123:7FF" passes a frame whose
// identifier value (flags included) matches 123 in the mask's bits, so
// extended and remote frames with those bits too, unless the mask has the
// extended (80000000) or remote (40000000) flag; 8 identifier digits, as in
// "12345678:DFFFFFFF", make the filter's identifier extended; "0:0" passes
// everything; "123~7FF" passes every frame the filter without the ~ would
// not pass. The item "j" joins the list's filters: a frame must pass all.
struct Can_filter {
    uint32_t identifier; // with RAVDLL_ID_EXTENDED when given with 8 digits
    uint32_t mask;       // flag bits count
    bool extended;       // given with 8 digits
    bool inverse;
    bool join; // the "j" item: no filter of its own
};

// A comma-separated list of filters, candump's form. "#ERRMASK" (1 to 8 hex
// digits) is taken when `error_mask` is given, and sets it: the interface
// reports no error frames, so the mask passes none; without it, refused.
// Returns an empty string, or what is wrong.
std::string Parse_filters(std::string_view text, std::vector<Can_filter>& out, bool* error_mask = nullptr);

// True when the frame passes: some filter passes it (every one with "j"), or
// there are none.
bool Filters_pass(const std::vector<Can_filter>& filters, uint32_t identifier);

} // namespace ravik::tools
