/*
 * Converts CAN frames between Can_frame and the text forms of the can-utils programs, and decides
 * which identifiers a filter list lets through. An identifier travels as one 32-bit word whose
 * extended and remote flags sit beside the number, so printing masks them off and parsing sets
 * them. The parsers return an empty string on success and otherwise the problem as text; a frame
 * or filter list reaches the caller only when the whole text is good. Times are in microseconds.
 */
#include "ravik_can_frame.h"

#include "hex_digit.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cinttypes>
#include <cstdio>

namespace ravik::tools {

using namespace ravik::hex_digit;

namespace {

// An identifier as cansend writes it: 3 digits standard, 8 extended. Returns
// an empty string, or what is wrong.
std::string Parse_identifier(std::string_view digits, uint32_t& value, bool& extended)
{
    uint32_t v = 0;
    if ((digits.size() != 3 && digits.size() != 8) || !Parse_hex(digits, 8, v))
        return "the identifier must be 3 hex digits (standard, up to 7FF) or 8 (extended, up to 1FFFFFFF)";
    // The digit count, not the value, makes an identifier extended: 7FF is standard, 000007FF is
    // extended with the same number, and 800 is refused below.
    extended = digits.size() == 8;
    if (!extended && v > RAVDLL_ID_STANDARD_MASK) return "a standard identifier goes up to 7FF";
    if (extended && v > RAVDLL_ID_EXTENDED_MASK) return "an extended identifier goes up to 1FFFFFFF";
    value = v;
    return {};
}

uint32_t Identifier_bits(uint32_t identifier)
{
    return identifier &
        ((identifier & RAVDLL_ID_EXTENDED) ? RAVDLL_ID_EXTENDED_MASK : RAVDLL_ID_STANDARD_MASK);
}

std::string Stamp(const char* format, int64_t time_us)
{
    char buf[48];
    // The returned count becomes the string's length, so a format must fit buf with both numbers
    // filled in. 1500000 splits into 1 and 500000, which "%03" and "%06" print as 001.500000.
    const int n = std::snprintf(buf, sizeof buf, format, time_us / 1000000, time_us % 1000000);
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

} // namespace

std::string Parse_frame(std::string_view text, Can_frame& out)
{
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) return "no '#' between the identifier and the data";
    std::string_view body = text.substr(hash + 1);
    if (!body.empty() && body.front() == '#')
        return "CAN FD frames (##) are not supported: the RAVIK interface carries classic CAN frames "
               "of up to 8 data bytes";

    // Built aside and copied to out at the end, so a refused text leaves the caller's frame as it
    // was. With nothing after the '#', as in 123#, it stays a data frame of length 0.
    Can_frame f {};
    uint32_t value = 0;
    bool extended = false;
    if (std::string problem = Parse_identifier(text.substr(0, hash), value, extended); !problem.empty())
        return problem;
    f.identifier = value | (extended ? RAVDLL_ID_EXTENDED : 0);

    if (!body.empty() && (body.front() == 'R' || body.front() == 'r')) {
        // cansend's 123#R3: a remote frame asking for 3 data bytes.
        f.identifier |= RAVDLL_ID_REMOTE;
        if (body.size() > 2 || (body.size() == 2 && (body[1] < '0' || body[1] > '8')))
            return "a remote frame is R or R with its length 0-8, as in 123#R3";
        f.length = body.size() == 2 ? body[1] - '0' : 0;
        out = f;
        return {};
    }
    // Each round takes one byte and at most one dot after it: 11.22 gives two bytes, while 11. and
    // 11..22 are refused.
    while (!body.empty()) {
        uint32_t byte = 0;
        if (body.size() < 2 || !Parse_hex(body.substr(0, 2), 2, byte))
            return "the data must be pairs of hex digits, '.' allowed between bytes";
        // Tested before the store, so the index stays within 0-7 and a ninth pair is refused.
        if (f.length == 8) return "more than 8 data bytes: classic CAN frames carry up to 8";
        f.data[f.length++] = static_cast<uint8_t>(byte);
        body.remove_prefix(2);
        // A separator only between bytes.
        if (!body.empty() && body.front() == '.') {
            body.remove_prefix(1);
            if (body.empty() || body.front() == '.')
                return "the data must be pairs of hex digits, '.' allowed between bytes";
        }
    }
    out = f;
    return {};
}

// The padded width keeps the kind readable: 7 prints as 007 when standard and 00000007 when
// extended, which Parse_identifier tells apart again.
std::string Identifier_text(uint32_t identifier)
{
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf,
        (identifier & RAVDLL_ID_EXTENDED) ? "%08" PRIX32 : "%03" PRIX32, Identifier_bits(identifier));
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

std::string Data_text(const Can_frame& frame)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    if (frame.identifier & RAVDLL_ID_REMOTE) return s;
    for (int32_t i = 0; i < frame.length && i < 8; ++i) {
        s += digits[frame.data[i] >> 4];
        s += digits[frame.data[i] & 0xF];
    }
    return s;
}

std::string Frame_text(const Can_frame& frame)
{
    std::string s = Identifier_text(frame.identifier) + '#';
    if (frame.identifier & RAVDLL_ID_REMOTE) {
        s += 'R';
        // A length of 0 or one outside 1-8 is left out, giving a bare R, which Parse_frame reads
        // as length 0.
        if (frame.length > 0 && frame.length <= 8) s += char('0' + frame.length);
        return s;
    }
    return s + Data_text(frame);
}

// Clamps the length to 0-8 so that the copy stays inside the frame's data. A remote frame or null
// data keeps its length, with the bytes left zero.
Can_frame Received_frame(uint32_t identifier, const uint8_t* data, int32_t length)
{
    Can_frame f {};
    f.identifier = identifier;
    f.length = length < 0 ? 0 : length > 8 ? 8 : length;
    if (data && !(identifier & RAVDLL_ID_REMOTE))
        for (int32_t i = 0; i < f.length; ++i) f.data[i] = data[i];
    return f;
}

std::string Dump_line(Time_mode mode, int64_t time_us, int device, const Can_frame& frame, const Dump_style& style,
    const std::string& stamp)
{
    // candump's colours, one per interface in turn.
    static constexpr const char* Colours[] = {
        "\033[34m", "\033[31m", "\033[32m", "\033[35m", "\033[36m", "\033[33m"};
    // The cast keeps a negative device from giving a negative index; with six colours, device 6
    // takes the first again.
    std::string s = style.colour ? Colours[unsigned(device) % std::size(Colours)] : "";
    // A stamp supplied by the caller replaces the time altogether; time_us and mode then have no
    // effect.
    if (!stamp.empty())
        s += "(" + stamp + ")";
    else
        s += Stamp(mode == Time_mode::absolute ? "(%" PRId64 ".%06" PRId64 ")" : "(%03" PRId64 ".%06" PRId64 ")",
            time_us);
    // The longest result, with two 11-character numbers, the extra text and an 8-digit identifier,
    // is 47 characters, so with its NUL it just fills buf.
    char buf[48];
    std::snprintf(buf, sizeof buf, " ravik%d %s%s [%" PRId32 "]", device, style.extra ? "RX - - " : "",
        Identifier_text(frame.identifier).c_str(), frame.length);
    s += buf;
    if (frame.identifier & RAVDLL_ID_REMOTE) {
        s += " R";
    } else {
        for (int32_t i = 0; i < frame.length && i < 8; ++i) {
            std::snprintf(buf, sizeof buf, " %02X", frame.data[i]);
            s += buf;
        }
        if (style.ascii) {
            // Each missing byte is padded by the three columns it would have taken, so the text
            // column lines up: 2 bytes get 18 spaces. The min stops a length over 8 from turning
            // into a huge unsigned count.
            s.append(size_t(3 * (8 - std::min<int32_t>(frame.length, 8))), ' ');
            s += "   '";
            for (int32_t i = 0; i < frame.length && i < 8; ++i)
                s += frame.data[i] >= 0x20 && frame.data[i] <= 0x7E ? char(frame.data[i]) : '.';
            s += '\'';
        }
    }
    if (style.colour) s += "\033[0m";
    return s;
}

// Bytes 11 22 from standard 123 on device 0 at 1500000 give "(0000000001.500000) ravik0 123#1122".
std::string Log_line(int64_t time_us, int device, const Can_frame& frame)
{
    return Stamp("(%010" PRId64 ".%06" PRId64 ")", time_us) + " ravik" + std::to_string(device) + " " +
        Frame_text(frame);
}

std::string Parse_filters(std::string_view text, std::vector<Can_filter>& out, bool* error_mask)
{
    // Gathered aside and appended only after the last item, so a bad item adds no filters and
    // entries already in out are kept.
    std::vector<Can_filter> filters;
    for (;;) {
        const size_t comma = text.find(',');
        // Without a comma this takes all the rest. An empty item, as after a trailing comma, is
        // refused as no filter.
        const std::string_view item = text.substr(0, comma);
        const std::string quoted = "'" + std::string(item) + "'";
        if (item == "j" || item == "J") {
            Can_filter f {};
            f.join = true;
            filters.push_back(f);
        } else if (!item.empty() && item.front() == '#') {
            uint32_t mask = 0;
            if (!error_mask)
                return quoted + ": error frames cannot be filtered: the RAVIK interface reports no error frames";
            if (!Parse_hex(item.substr(1), 8, mask)) return quoted + ": the error mask must be 1 to 8 hex digits";
            *error_mask = true;
        } else {
            const size_t sep = item.find_first_of(":~");
            if (sep == std::string_view::npos)
                return quoted + " is not a filter: ID:MASK or ID~MASK, e.g. 123:7FF";
            Can_filter f {};
            f.inverse = item[sep] == '~';
            if (!Parse_hex(item.substr(0, sep), 8, f.identifier))
                return quoted + ": the identifier must be 1 to 8 hex digits";
            f.extended = sep == 8; // candump's rule: 8 digits make an extended identifier
            // The flag takes part in the comparison only if the mask has that bit too.
            if (f.extended) f.identifier |= RAVDLL_ID_EXTENDED;
            if (!Parse_hex(item.substr(sep + 1), 8, f.mask))
                return quoted + ": the mask must be 1 to 8 hex digits";
            filters.push_back(f);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    out.insert(out.end(), filters.begin(), filters.end());
    return {};
}

bool Filters_pass(const std::vector<Can_filter>& filters, uint32_t identifier)
{
    // A join anywhere in the list, whatever its position, makes every filter have to pass;
    // otherwise one is enough.
    const bool join = std::any_of(filters.begin(), filters.end(), [](const Can_filter& f) { return f.join; });
    size_t tried = 0;
    for (const Can_filter& f : filters) {
        if (f.join) continue;
        ++tried;
        // 120:7F0 compares only the masked bits, so 120 to 12F pass; with '~' those fail and the
        // others pass.
        const bool passes = ((identifier & f.mask) == (f.identifier & f.mask)) != f.inverse;
        if (passes && !join) return true;
        if (!passes && join) return false;
    }
    // Reached when no filter settled it: with join none failed, so the frame passes; without, none
    // passed, so it is dropped, unless there was no filter to try.
    return tried == 0 || join;
}

// Wall-clock time, which may jump when the system clock is set.
int64_t Now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace ravik::tools
