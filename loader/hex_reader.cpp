#include "hex_reader.h"

#include "file_open.h"

#include <cerrno>
#include <cstdio>

namespace ravik::loader {

using namespace ravik::hex_digit;

int32_t Hex_value(const char* text, int n)
{
    // Unsigned arithmetic: a -1 digit wraps exactly as two's complement would.
    uint32_t value = 0;
    for (int k = 0; k < n && k < 8; ++k)
        value += static_cast<uint32_t>(Hex_digit(text[n - 1 - k])) << (4 * k);
    return static_cast<int32_t>(value);
}

std::string Hex_fault_text(Hex_fault fault)
{
    switch (fault) {
    case Hex_fault::none: return "no fault";
    case Hex_fault::line_too_long: return "line longer than " + std::to_string(Line_capacity) + " characters";
    case Hex_fault::bad_character: return "character other than ':' or a hex digit";
    case Hex_fault::no_colon: return "record does not start with ':'";
    case Hex_fault::bad_checksum: return "checksum mismatch";
    case Hex_fault::bad_length: return "line length does not match the byte count";
    case Hex_fault::bad_type: return "unsupported record type";
    case Hex_fault::empty_base_record: return "extended address record without its value";
    case Hex_fault::too_large: return "file larger than " + std::to_string(Largest_hex_file_mib) + " MiB";
    case Hex_fault::no_end_record: return "no end-of-file record: the file is incomplete";
    case Hex_fault::changed: return "the file changed while it was read";
    }
    return "unknown fault";
}

Hex_decoder::Hex_decoder(Flash_image& image, Hex_contents* contents) : image_(image), contents_(contents)
{
    image_.bytes.fill(0xFF);
    if (contents_) {
        contents_->records_stored = 0;
        contents_->records_skipped = 0;
        contents_->written.reset();
    }
}

void Hex_decoder::Stop(Hex_fault fault)
{
    stopped_ = true;
    result_.line = line_number_;
    if (fault != Hex_fault::none) {
        result_.code = Hex_invalid;
        result_.fault = fault;
    }
}

// Checks the line in the buffer as one record, changing nothing.
Hex_decoder::Record Hex_decoder::Parse_line(int32_t length) const
{
    const char* line = line_;
    if (line[0] != ':') return {Hex_fault::no_colon};
    // An even length can never be 2N+11, and its last group would run past the line.
    if (length % 2 == 0) return {Hex_fault::bad_checksum};
    uint32_t sum = 0;
    for (int32_t i = 1; i < length; i += 2) sum += static_cast<uint32_t>(Hex_value(line + i, 2));
    if ((sum & 0xFF) != 0) return {Hex_fault::bad_checksum};
    const int32_t count = Hex_value(line + 1, 2);
    if (2 * count + Shortest_record != length) return {Hex_fault::bad_length};
    return {Hex_fault::none, count, static_cast<uint32_t>(Hex_value(line + 3, 4)) + base_,
        Hex_value(line + 7, 2)};
}

// A line ended: checks and applies one record.
void Hex_decoder::End_line()
{
    const int32_t length = length_;
    length_ = 0;
    if (length < Shortest_record) return; // blank or stray short line
    const Record r = Parse_line(length);
    if (r.fault != Hex_fault::none) return Stop(r.fault);

    switch (r.type) {
    case 0: {
        if (r.count == 0) return;
        const uint64_t last = uint64_t {r.address} + static_cast<uint64_t>(r.count) - 1;
        if (last > static_cast<uint64_t>(End_address)) {
            if (contents_) {
                ++contents_->records_skipped;
                if (contents_->on_skipped) contents_->on_skipped(r.address, r.count);
            }
            return;
        }
        for (int32_t i = 0; i < r.count; ++i)
            image_.bytes[r.address + i] = static_cast<uint8_t>(Hex_value(line_ + 9 + 2 * i, 2));
        if (contents_) {
            for (int32_t i = 0; i < r.count; ++i) contents_->written.set(r.address + i);
            ++contents_->records_stored;
        }
        return;
    }
    case 1: return Stop(Hex_fault::none);
    case 4:
        // Its four value digits would lie past the line's end.
        if (r.count == 0) return Stop(Hex_fault::empty_base_record);
        base_ = static_cast<uint32_t>(Hex_value(line_ + 9, 4)) << 16;
        return;
    default: return Stop(Hex_fault::bad_type);
    }
}

bool Hex_decoder::Feed(const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count && !stopped_; ++i) {
        const uint8_t c = bytes[i];
        if (c >= 0x20 && c < 0x80) {
            last_was_cr_ = false;
            if (length_ == Line_capacity) return Stop(Hex_fault::line_too_long), false;
            if (c != ':' && Hex_digit(static_cast<char>(c)) < 0) return Stop(Hex_fault::bad_character), false;
            line_[length_++] = static_cast<char>(c);
            continue;
        }
        End_line();
        // Line numbers for messages count text lines, CR LF being one break.
        if (!stopped_ && (c == '\r' || (c == '\n' && !last_was_cr_))) ++line_number_;
        last_was_cr_ = c == '\r';
    }
    return !stopped_;
}

void Hex_decoder::Refuse(Hex_fault fault)
{
    if (!stopped_) Stop(fault);
}

Hex_result Hex_decoder::Finish()
{
    if (stopped_) return result_;
    // A last line without its terminator is used only when it is the
    // end-of-file record; anything else there is what a cut leaves.
    if (length_ >= Shortest_record) {
        const Record r = Parse_line(length_);
        if (r.fault == Hex_fault::none && r.type == 1) {
            Stop(Hex_fault::none);
            return result_;
        }
    }
    Stop(Hex_fault::no_end_record);
    return result_;
}

Hex_result Hex_decode(Flash_image& image, const uint8_t* bytes, size_t count, Hex_contents* contents)
{
    Hex_decoder decoder(image, contents);
    decoder.Feed(bytes, count);
    return decoder.Finish();
}

namespace {

Hex_result Cannot_read(int error, const char* refused = nullptr)
{
    Hex_result result;
    result.code = Hex_cannot_open;
    result.error = error;
    result.refused = refused;
    return result;
}

} // namespace

Hex_result Read_hex_file(Flash_image& image, const char* path, Hex_contents* contents)
{
    if (!path) return Cannot_read(0);
    const Opened_file opened = Open_for_reading(path);
    if (!opened.file) return Cannot_read(opened.error, opened.refused);
    std::FILE* file = opened.file;
    const bool too_large = opened.stamp.size > Largest_hex_file;
    // Read in chunks: the result is that of a byte-by-byte read.
    uint8_t chunk[16384];
    size_t got = too_large ? 0 : std::fread(chunk, 1, sizeof chunk, file);
    if (got == 0 && std::ferror(file)) {
        const int error = errno;
        std::fclose(file);
        return Cannot_read(error);
    }
    Hex_decoder decoder(image, contents);
    if (too_large) decoder.Refuse(Hex_fault::too_large);
    // Bounded also for a file that grows while it is read.
    int64_t room = Largest_hex_file;
    bool running = !too_large;
    while (got > 0 && running) {
        const size_t fed = static_cast<int64_t>(got) < room ? got : static_cast<size_t>(room);
        running = fed == 0 || decoder.Feed(chunk, fed);
        room -= static_cast<int64_t>(fed);
        if (running && fed < got) {
            decoder.Refuse(Hex_fault::too_large);
            running = false;
        }
        if (running) got = std::fread(chunk, 1, sizeof chunk, file);
    }
    // A read failing part way (a device pulled) must not pass for the end of
    // the file: the image would be flashed truncated.
    if (got == 0 && std::ferror(file)) {
        const int error = errno;
        std::fclose(file);
        return Cannot_read(error);
    }
    // A file written while it is read (a copy still going on, an editor
    // saving) may look whole at any point: only an unchanged one is used.
    File_stamp after;
    const bool unchanged = File_stamp_of(file, after) && after == opened.stamp;
    std::fclose(file);
    Hex_result result = decoder.Finish();
    if (!unchanged && !too_large) {
        result.code = Hex_invalid;
        result.fault = Hex_fault::changed;
    }
    return result;
}

} // namespace ravik::loader
