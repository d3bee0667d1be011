#include "tools/ravik_can_frame.h"

#include <cinttypes>
#include <cstdio>

namespace {

int Hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Parse_hex(std::string_view digits, uint32_t& value)
{
    value = 0;
    for (char c : digits) {
        const int v = Hex_value(c);
        if (v < 0) return false;
        value = value << 4 | static_cast<uint32_t>(v);
    }
    return true;
}

} // namespace

bool Parse_frame(std::string_view text, Can_frame& out)
{
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) return false;
    const std::string_view id = text.substr(0, hash);
    std::string_view body = text.substr(hash + 1);

    Can_frame f {};
    uint32_t value = 0;
    if (!Parse_hex(id, value)) return false;
    if (id.size() == 3 && value <= RAVDLL_ID_STANDARD_MASK) {
        f.identifier = value;
    } else if (id.size() == 8 && value <= RAVDLL_ID_EXTENDED_MASK) {
        f.identifier = value | RAVDLL_ID_EXTENDED;
    } else {
        return false;
    }

    if (body == "R" || body == "r") {
        f.identifier |= RAVDLL_ID_REMOTE;
        out = f;
        return true;
    }
    while (!body.empty()) {
        if (f.length == 8 || body.size() < 2) return false;
        uint32_t byte = 0;
        if (!Parse_hex(body.substr(0, 2), byte)) return false;
        f.data[f.length++] = static_cast<uint8_t>(byte);
        body.remove_prefix(2);
        // A separator only between bytes.
        if (!body.empty() && body.front() == '.') {
            body.remove_prefix(1);
            if (body.empty()) return false;
        }
    }
    out = f;
    return true;
}

std::string Frame_text(const Can_frame& frame)
{
    char buf[40];
    int n = (frame.identifier & RAVDLL_ID_EXTENDED)
        ? std::snprintf(buf, sizeof buf, "%08" PRIX32 "#", frame.identifier & RAVDLL_ID_EXTENDED_MASK)
        : std::snprintf(buf, sizeof buf, "%03" PRIX32 "#", frame.identifier & RAVDLL_ID_STANDARD_MASK);
    std::string s(buf, static_cast<size_t>(n));
    if (frame.identifier & RAVDLL_ID_REMOTE) return s + "R";
    for (int32_t i = 0; i < frame.length && i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", frame.data[i]);
        s += buf;
    }
    return s;
}

std::string Dump_line(int64_t time_us, int device, uint32_t identifier, const uint8_t* data, int32_t length)
{
    char buf[64];
    const bool extended = identifier & RAVDLL_ID_EXTENDED;
    const int n = std::snprintf(buf, sizeof buf,
        extended ? "(%" PRId64 ".%06" PRId64 ") ravik%d %08" PRIX32 " [%" PRId32 "]"
                 : "(%" PRId64 ".%06" PRId64 ") ravik%d %03" PRIX32 " [%" PRId32 "]",
        time_us / 1000000, time_us % 1000000, device,
        identifier & (extended ? RAVDLL_ID_EXTENDED_MASK : RAVDLL_ID_STANDARD_MASK), length);
    std::string s(buf, static_cast<size_t>(n > 0 ? n : 0));
    if (identifier & RAVDLL_ID_REMOTE) return s + " R";
    if (!data) return s;
    for (int32_t i = 0; i < length && i < 8; ++i) {
        std::snprintf(buf, sizeof buf, " %02X", data[i]);
        s += buf;
    }
    return s;
}
