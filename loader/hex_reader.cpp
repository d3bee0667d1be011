#include "loader/hex_reader.h"

#include "loader/file_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int32_t Hex_value(const char* text, int n)
{
    // Unsigned arithmetic: a -1 digit wraps exactly as two's complement would.
    uint32_t value = 0;
    for (int k = 0; k < n && k < 8; ++k)
        value += static_cast<uint32_t>(Hex_digit(text[n - 1 - k])) << (4 * k);
    return static_cast<int32_t>(value);
}

const char* Hex_fault_text(Hex_fault fault)
{
    constexpr const char* texts[] = {
        "no fault",
        "line longer than 768 characters",
        "character other than ':' or a hex digit",
        "record does not start with ':'",
        "checksum mismatch",
        "line length does not match the byte count",
        "unsupported record type",
        "extended address record without its value",
        "file larger than 16 MiB",
    };
    const auto i = static_cast<size_t>(fault);
    return i < sizeof texts / sizeof texts[0] ? texts[i] : "unknown fault";
}

namespace {

void Stop(Hex_decoder& d, Hex_fault fault)
{
    d.stopped = true;
    d.stop_line = d.line_number;
    if (fault != Hex_fault::none) {
        d.result = Hex_invalid;
        d.fault = fault;
    }
}

// A line ended: checks and applies one record.
void End_line(Hex_decoder& d)
{
    const char* line = d.line;
    const int32_t length = d.length;
    d.length = 0;
    if (length < Shortest_record) return; // blank or stray short line
    if (line[0] != ':') return Stop(d, Hex_fault::no_colon);
    // An even length can never be 2N+11, and its last group would run past the line.
    if (length % 2 == 0) return Stop(d, Hex_fault::bad_checksum);
    uint32_t sum = 0;
    for (int32_t i = 1; i < length; i += 2) sum += static_cast<uint32_t>(Hex_value(line + i, 2));
    if ((sum & 0xFF) != 0) return Stop(d, Hex_fault::bad_checksum);

    const int32_t count = Hex_value(line + 1, 2);
    const uint32_t address = static_cast<uint32_t>(Hex_value(line + 3, 4)) + d.base;
    const int32_t type = Hex_value(line + 7, 2);
    if (2 * count + Shortest_record != length) return Stop(d, Hex_fault::bad_length);

    switch (type) {
    case 0: {
        if (count == 0) return;
        const uint64_t last = uint64_t {address} + static_cast<uint64_t>(count) - 1;
        if (last > static_cast<uint64_t>(End_address)) {
            ++d.records_skipped;
            if (d.on_skipped) d.on_skipped(address, count);
            return;
        }
        for (int32_t i = 0; i < count; ++i) {
            d.image->bytes[address + i] = static_cast<uint8_t>(Hex_value(line + 9 + 2 * i, 2));
            d.written.set(address + i);
        }
        ++d.records_stored;
        return;
    }
    case 1: d.end_record = true; return Stop(d, Hex_fault::none);
    case 4:
        // Its four value digits would lie past the line's end.
        if (count == 0) return Stop(d, Hex_fault::empty_base_record);
        d.base = static_cast<uint32_t>(Hex_value(line + 9, 4)) << 16;
        return;
    default: return Stop(d, Hex_fault::bad_type);
    }
}

} // namespace

void Hex_begin(Hex_decoder& d, Flash_image& image)
{
    image.bytes.fill(0xFF);
    d.image = &image;
    d.length = 0;
    d.base = 0;
    d.result = Hex_ok;
    d.stopped = false;
    d.end_record = false;
    d.fault = Hex_fault::none;
    d.line_number = 1;
    d.stop_line = 0;
    d.last_was_cr = false;
    d.records_stored = 0;
    d.records_skipped = 0;
    d.written.reset();
}

bool Hex_feed(Hex_decoder& d, const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count && !d.stopped; ++i) {
        const uint8_t c = bytes[i];
        if (c >= 0x20 && c < 0x80) {
            d.last_was_cr = false;
            if (d.length == Line_capacity) return Stop(d, Hex_fault::line_too_long), false;
            if (c != ':' && Hex_digit(static_cast<char>(c)) < 0)
                return Stop(d, Hex_fault::bad_character), false;
            d.line[d.length++] = static_cast<char>(c);
            continue;
        }
        End_line(d);
        // Line numbers for messages count text lines, CR LF being one break.
        if (!d.stopped && (c == '\r' || (c == '\n' && !d.last_was_cr))) ++d.line_number;
        d.last_was_cr = c == '\r';
    }
    return !d.stopped;
}

void Hex_refuse_too_large(Hex_decoder& d)
{
    if (!d.stopped) Stop(d, Hex_fault::too_large);
}

int Hex_decode(Hex_decoder& d, Flash_image& image, const uint8_t* bytes, size_t count)
{
    Hex_begin(d, image);
    Hex_feed(d, bytes, count);
    return d.result;
}

int Read_hex_file_detailed(Flash_image& image, const char* path, Hex_decoder& decoder)
{
    decoder.file_error = 0;
    decoder.file_refused = nullptr;
    if (!path) return Hex_cannot_open;
    const Opened_file opened = Open_for_reading(path);
    decoder.file_error = opened.error;
    decoder.file_refused = opened.refused;
    if (!opened.file) return Hex_cannot_open;
    std::FILE* file = opened.file;
    // Read in chunks: the result is that of a byte-by-byte read.
    uint8_t chunk[16384];
    size_t got = opened.size > Largest_hex_file ? 0 : std::fread(chunk, 1, sizeof chunk, file);
    if (got == 0 && std::ferror(file)) {
        decoder.file_error = errno;
        std::fclose(file);
        return Hex_cannot_open;
    }
    Hex_begin(decoder, image);
    if (opened.size > Largest_hex_file) Hex_refuse_too_large(decoder);
    // Bounded also for a file that grows while it is read.
    int64_t room = Largest_hex_file;
    while (got > 0 && !decoder.stopped) {
        const size_t fed = static_cast<int64_t>(got) < room ? got : static_cast<size_t>(room);
        if (fed > 0 && !Hex_feed(decoder, chunk, fed)) break;
        room -= static_cast<int64_t>(fed);
        if (fed < got) {
            Hex_refuse_too_large(decoder);
            break;
        }
        got = std::fread(chunk, 1, sizeof chunk, file);
    }
    // A read failing part way (a device pulled) must not pass for the end of
    // the file: the image would be flashed truncated.
    const bool failed = got == 0 && std::ferror(file);
    if (failed) decoder.file_error = errno;
    std::fclose(file);
    return failed ? Hex_cannot_open : decoder.result;
}

int Read_hex_file(Flash_image& image, const char* path)
{
    Hex_decoder decoder;
    return Read_hex_file_detailed(image, path, decoder);
}
