/*
 * Translates between socketcand text and the server's own types, in both directions.
 * Message_reader::Next cuts a client's bytes into bracketed messages, and Parse_command splits one
 * such text into words and picks a branch by the first. Small helpers check the identifiers,
 * frames and intervals among the words. A command starts as malformed and gets its real kind only
 * once its checks have passed, so the caller must look at the kind before using other fields. The
 * reader alone carries state from call to call; the other functions depend just on their
 * arguments.
 */
#include "serve_protocol.h"

#include "hex_digit.h"
#include "ravdll.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

using namespace ravik::tools;

namespace ravik::serve {

using namespace ravik::hex_digit;

namespace {

bool Is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The words are views into the caller's text, which must outlive them. Runs of white space give no
// empty words, and blank text gives an empty list.
std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && Is_space(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !Is_space(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool Decimal(std::string_view text, uint64_t max, uint64_t& out)
{
    // Twelve digits at most keep the sum far below the 64-bit limit, so it cannot wrap before the
    // comparison with `max`. Leading zeros count towards the twelve.
    if (text.empty() || text.size() > 12) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

// An identifier as clients write it: 8 digits, a value past the standard
// range, or bit 31 set (socketcand's extended flag, which SavvyCAN sets, and
// on Qt 6.4 writes as a negative number: -6dcba988) make it extended.
bool Identifier(std::string_view text, uint32_t& out)
{
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    uint32_t v = 0;
    if (!Parse_hex(text, 8, v)) return false;
    // Undoes the negative form: 6dcba988 subtracted from zero in 32 bits is 92345678, which has
    // bit 31 set and ends as extended identifier 12345678. A negative number that does not give
    // bit 31, such as -90000000 (70000000), is refused.
    if (negative) {
        v = uint32_t(0u - v);
        if (!(v & RAVDLL_ID_EXTENDED)) return false;
    }
    const bool flagged = v & RAVDLL_ID_EXTENDED;
    v &= ~RAVDLL_ID_EXTENDED;
    // "123" is standard 0x123, "00000123" is extended 0x123 because of its eight digits, and "800"
    // is extended because it is past 0x7FF.
    if (!flagged && text.size() < 8 && v <= RAVDLL_ID_STANDARD_MASK) {
        out = v;
        return true;
    }
    // Bits 29 and 30 are not part of a 29-bit identifier, so "20000000" is refused instead of
    // being cut down.
    if (v > RAVDLL_ID_EXTENDED_MASK) return false;
    out = v | RAVDLL_ID_EXTENDED;
    return true;
}

// ID DLC BYTES...: as many bytes as the DLC says; a DLC above 0 with no
// bytes is a remote frame (python-can writes its remote frames that way).
bool Frame(const std::vector<std::string_view>& w, size_t first, Can_frame& out, std::string& problem)
{
    // Filled locally and copied out at the end, so a failure leaves `out` as it was. The zeroed
    // data matters to the filter command, which copies all eight bytes as its mask.
    Can_frame f {};
    uint32_t dlc = 0;
    if (w.size() < first + 2 || !Identifier(w[first], f.identifier)) {
        problem = "bad identifier";
        return false;
    }
    if (!Parse_hex(w[first + 1], 1, dlc) || dlc > 8) {
        problem = "bad data length";
        return false;
    }
    // Cannot wrap below zero: the identifier check above has already refused fewer than two words.
    const size_t bytes = w.size() - first - 2;
    // "123 4" is a remote frame of length 4, while "123 0" is a data frame without bytes. Too many
    // bytes are refused like too few, which also keeps the loop below within the eight data bytes.
    if (bytes == 0 && dlc > 0) {
        f.identifier |= RAVDLL_ID_REMOTE;
    } else if (bytes != dlc) {
        problem = "data bytes do not match the data length";
        return false;
    }
    for (size_t i = 0; i < bytes; ++i) {
        uint32_t b = 0;
        if (!Parse_hex(w[first + 2 + i], 2, b)) {
            problem = "bad data byte";
            return false;
        }
        f.data[i] = uint8_t(b);
    }
    f.length = int32_t(dlc);
    out = f;
    return true;
}

// socketcand commands this server knows of but does not serve.
constexpr std::string_view Unsupported[] = {"isotpmode", "sendpdu", "setbitrate", "setcontrolmode"};

// SECS USECS at w[first], w[first + 1].
bool Interval(const std::vector<std::string_view>& w, size_t first, uint64_t& out)
{
    // "1 500000" gives 1500000 microseconds. The second word must stay below a million, so "0
    // 1500000" is refused. Zero is accepted, and the largest result is just over a day, which
    // needs more than 32 bits.
    uint64_t seconds = 0, micros = 0;
    if (w.size() < first + 2 || !Decimal(w[first], 86400, seconds) || !Decimal(w[first + 1], 999999, micros))
        return false;
    out = seconds * 1000000 + micros;
    return true;
}

// Up to 8 mask bytes per frame for the multiplex filter.
constexpr size_t Max_mux_frames = 64;

} // namespace

Command Parse_command(std::string_view text)
{
    Command c;
    // Runs before the name is stored, so a command refused here has an empty name. The casts
    // matter where char is signed: a byte like 0xC3 would be negative there and be reported as a
    // control character.
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) < 0x20 && !Is_space(ch)) {
            c.problem = "control characters in the command";
            return c;
        }
        if (static_cast<unsigned char>(ch) >= 0x7F) {
            c.problem = "non-ASCII bytes in the command";
            return c;
        }
    }
    const std::vector<std::string_view> w = Words(text);
    if (w.empty()) {
        c.problem = "empty command";
        return c;
    }
    const std::string_view name = w[0];
    c.name = std::string(name);
    auto no_arguments = [&](Command_kind kind) {
        if (w.size() == 1)
            c.kind = kind;
        else
            c.problem = std::string(name) + " takes no arguments";
    };
    if (name == "open") {
        if (w.size() == 2) {
            c.kind = Command_kind::open;
            c.bus = std::string(w[1]);
        } else {
            c.problem = "open needs one bus name";
        }
    } else if (name == "rawmode") {
        no_arguments(Command_kind::rawmode);
    } else if (name == "bcmmode") {
        no_arguments(Command_kind::bcmmode);
    } else if (name == "echo") {
        no_arguments(Command_kind::echo);
    } else if (name == "send" || name == "update") {
        // Frame fills in the problem itself when it fails, and the kind then stays malformed.
        if (Frame(w, 1, c.frame, c.problem))
            c.kind = name == "send" ? Command_kind::send : Command_kind::update;
    } else if (name == "sendrtr") {
        // Gives the same kind as a send without bytes, but can also ask for length 0, which `send`
        // reads as an empty data frame.
        uint32_t dlc = 0;
        if (w.size() != 3 || !Identifier(w[1], c.frame.identifier)) {
            c.problem = "bad identifier";
        } else if (!Parse_hex(w[2], 1, dlc) || dlc > 8) {
            c.problem = "bad data length";
        } else {
            c.kind = Command_kind::send;
            c.frame.identifier |= RAVDLL_ID_REMOTE;
            c.frame.length = int32_t(dlc);
        }
    } else if (name == "add") {
        if (!Interval(w, 1, c.interval_us))
            c.problem = "bad interval";
        else if (Frame(w, 3, c.frame, c.problem))
            c.kind = Command_kind::add;
    } else if (name == "delete" || name == "unsubscribe") {
        // The identifier rules apply here as in the other commands, so `delete 123` and `delete
        // 00000123` name different identifiers.
        if (w.size() == 2 && Identifier(w[1], c.frame.identifier))
            c.kind = name == "delete" ? Command_kind::remove : Command_kind::unsubscribe;
        else
            c.problem = "bad identifier";
    } else if (name == "subscribe") {
        if (!Interval(w, 1, c.interval_us))
            c.problem = "bad interval";
        else if (w.size() == 4 && Identifier(w[3], c.frame.identifier))
            c.kind = Command_kind::subscribe;
        else
            c.problem = "bad identifier";
    } else if (name == "filter") {
        if (!Interval(w, 1, c.interval_us))
            c.problem = "bad interval";
        else if (Frame(w, 3, c.frame, c.problem)) {
            c.kind = Command_kind::filter;
            // A DLC without bytes: every frame; else the bytes are the mask of what counts.
            if (!(c.frame.identifier & RAVDLL_ID_REMOTE)) {
                // Bytes past the DLC are zero, so "2 FF 0F" becomes the mask FF 0F followed by six
                // zeros.
                c.masks.resize(1);
                std::copy(c.frame.data, c.frame.data + 8, c.masks[0].begin());
            }
            // Here the remote flag was just Frame's sign that no bytes came. Left in, it would
            // make this identifier differ from the one a later unsubscribe gives.
            c.frame.identifier &= ~RAVDLL_ID_REMOTE;
        }
    } else if (name == "muxfilter") {
        uint32_t count = 0;
        if (!Interval(w, 1, c.interval_us)) {
            c.problem = "bad interval";
        } else if (w.size() < 5 || !Identifier(w[3], c.frame.identifier)) {
            // The word count is tested first because the next branch reads w[4].
            c.problem = "bad identifier";
        } else if (!Parse_hex(w[4], 2, count) || count < 2 || count > Max_mux_frames) {
            // The count is hexadecimal: "10" means 16, and the largest accepted is "40", which is
            // 64.
            c.problem = "bad frame count: a mask and at least one multiplex frame";
        } else if (w.size() != 5 + size_t(count) * 8) {
            // Five words stand before the bytes, so a count of 2 needs exactly 21 words.
            c.problem = "a mux filter has 8 bytes per frame";
        } else {
            c.masks.resize(count);
            for (size_t i = 0; i < size_t(count) * 8; ++i) {
                uint32_t b = 0;
                if (!Parse_hex(w[5 + i], 2, b)) {
                    c.problem = "bad data byte";
                    c.masks.clear();
                    return c;
                }
                // The bytes come as one flat run: number 11, counted from 0, goes to byte 3 of
                // mask 1.
                c.masks[i / 8][i % 8] = uint8_t(b);
            }
            c.kind = Command_kind::muxfilter;
        }
    } else if (name == "statistics") {
        uint64_t ms = 0;
        // The period is given in milliseconds, up to one day, and stored in microseconds; 0 is
        // valid and ends the reports.
        if (w.size() == 2 && Decimal(w[1], 86400000, ms)) {
            c.kind = Command_kind::statistics;
            c.interval_us = ms * 1000;
        } else {
            c.problem = "bad interval";
        }
    } else if (name == "controlmode") {
        no_arguments(Command_kind::controlmode);
    } else {
        // Known but unserved commands get their own kind, so the caller can tell them from
        // mistyped ones.
        for (std::string_view u : Unsupported) {
            if (name == u) {
                c.kind = Command_kind::unsupported;
                c.problem = std::string(name) + " is not served by this server";
                return c;
            }
        }
        c.problem = "unknown command";
    }
    return c;
}

std::string Frame_message(const Can_frame& frame, int64_t time_us)
{
    char stamp[32];
    // The fraction is padded to six digits: 1700000000000042 becomes 1700000000.000042. Without
    // the padding it would read as .42.
    std::snprintf(stamp, sizeof stamp, "%" PRId64 ".%06" PRId64, time_us / 1000000, time_us % 1000000);
    if (frame.identifier & RAVDLL_ID_REMOTE)
        return " < rtr " + Identifier_text(frame.identifier) + " " + stamp + " " +
            std::to_string(frame.length) + " >";
    return " < frame " + Identifier_text(frame.identifier) + " " + stamp + " " + Data_text(frame) + " >";
}

std::string Error_frame_message(uint32_t error_class, int64_t time_us)
{
    // Added here so that callers pass the bare class: 0x100 is written as 20000100.
    constexpr uint32_t Error_flag = 0x20000000;
    char text[64];
    std::snprintf(text, sizeof text, " < error %08" PRIX32 " %" PRId64 ".%06" PRId64 " >",
        error_class | Error_flag, time_us / 1000000, time_us % 1000000);
    return text;
}

std::string Error_message(std::string_view text) { return "< error " + std::string(text) + " >"; }

// Returns after one result, so the caller repeats the call until it gets `none`. State and partial
// text are kept between calls, which lets a message arrive in several reads.
Message_reader::Result Message_reader::Next(std::string_view& in, std::string& text)
{
    while (!in.empty()) {
        const char c = in.front();
        in.remove_prefix(1);
        switch (state_) {
        case State::between:
            if (c == '<') {
                state_ = State::inside;
                message_.clear();
            } else if (!Is_space(c)) {
                // Reported once per run of stray bytes; the rest is skipped silently up to the
                // next '<'.
                state_ = State::garbage;
                text = "bytes outside a message";
                return Result::bad;
            }
            break;
        case State::garbage:
        case State::overlong:
            if (c == '<') {
                state_ = State::inside;
                // A '<' always starts afresh, so one bad message does not cost the next. The '>'
                // of an overlong message ends the skipping; without that, stray bytes after it
                // would go unreported.
                message_.clear();
            } else if (c == '>' && state_ == State::overlong) {
                state_ = State::between;
            }
            break;
        case State::inside:
            if (c == '>') {
                state_ = State::between;
                text.swap(message_);
                message_.clear();
                return Result::message;
            }
            // The state stays `inside`, since this '<' opens a new message: "<send 12<echo>" gives
            // one bad result and then "echo".
            if (c == '<') {
                message_.clear();
                text = "'<' inside a message";
                return Result::bad;
            }
            // Tested before appending, so a message of exactly the limit still passes and the
            // buffer never grows beyond it.
            if (message_.size() >= max_length_) {
                state_ = State::overlong;
                message_.clear();
                text = "command too long";
                return Result::bad;
            }
            message_ += c;
            break;
        }
    }
    return Result::none;
}

} // namespace ravik::serve
