// Intel HEX reader: turns a HEX file into a flash image.
//
// Layers: a pure decoder (bytes in, image and result out; no files, fuzzed)
// and Read_hex_file, which feeds it the file's bytes.
//
// Errors: one Hex_result per read or decode: its code (Hex_ok 0,
// Hex_cannot_open 1, Hex_invalid 2), why, and where. Nothing is printed,
// nothing throws.
#pragma once

#include "hex_digit.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ravik::loader {

// Last byte the loader writes; the resident bootloader lives from 0x7F40 up.
constexpr int32_t End_address = 0x7F3F;
constexpr int32_t Image_window = End_address + 1; // bytes 0..End_address
constexpr int32_t Line_capacity = 768;            // characters of one line, without terminator
constexpr int32_t Shortest_record = 11;           // ':' count(2) address(4) type(2) checksum(2)
// Files larger than this are refused. Far above any real image (a full
// 32 KiB image is about 90 KB of HEX), it ends runaway input.
constexpr int64_t Largest_hex_file_mib = 16;
constexpr int64_t Largest_hex_file = Largest_hex_file_mib * 1024 * 1024;

// Result codes.
enum : int { Hex_ok = 0, Hex_cannot_open = 1, Hex_invalid = 2 };

// Program memory 0..End_address as the loader writes it. A new image is
// erased flash (all 0xFF). A value: copy it to keep or change one.
struct Flash_image {
    std::array<uint8_t, Image_window> bytes;

    Flash_image() { bytes.fill(0xFF); }
    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    friend bool operator==(const Flash_image&, const Flash_image&) = default;
};

// Value of n hex digits at text, most significant first. A non-digit counts
// as -1 in its place (no other check); the checksum then rejects the line.
int32_t Hex_value(const char* text, int n);

// Why processing ended with Hex_invalid.
enum class Hex_fault : uint8_t {
    none,
    line_too_long, // more than Line_capacity characters
    bad_character, // neither ':' nor a hex digit
    no_colon,      // a record line not starting with ':'
    bad_checksum,
    bad_length,        // 2 * count + 11 differs from the line's length
    bad_type,          // record type other than 00, 01, 04
    empty_base_record, // type 04 without its value (count 0)
    too_large,         // a file of more than Largest_hex_file bytes
    no_end_record,     // the input ended before an end-of-file record: a cut file
    changed,           // the file's size or modification time changed while it was read
};
// Short English text for a fault ("checksum mismatch", ...).
std::string Hex_fault_text(Hex_fault fault);

// What a read or a decode came to.
struct Hex_result {
    int code = Hex_ok;
    Hex_fault fault = Hex_fault::none; // why, when Hex_invalid
    // Text line (LF, CR or CR LF ends one) where processing ended: the
    // end-of-file record's, the fault's, or the last for a cut file.
    int32_t line = 0;
    // Why Hex_cannot_open: the system's error number, or what was there
    // instead of a regular file ("a FIFO", ...).
    int error = 0;
    const char* refused = nullptr;

    bool Ok() const { return code == Hex_ok; }
};

// What the records held besides the image, for describing a file. Filled
// as records come; set on_skipped before the read to be told of each record
// left out.
struct Hex_contents {
    int32_t records_stored = 0;        // data records written into the image
    int32_t records_skipped = 0;       // data records outside 0..End_address, left out whole
    std::bitset<Image_window> written; // addresses some record wrote
    // A data record left out: its first address (base added) and its count.
    std::function<void(uint32_t address, int32_t count)> on_skipped;
};

// Decodes one file's bytes into an image.
class Hex_decoder {
public:
    // Pre-fills image[0..End_address] with 0xFF; `contents`, when given,
    // starts empty (its on_skipped kept).
    explicit Hex_decoder(Flash_image& image, Hex_contents* contents = nullptr);
    Hex_decoder(const Hex_decoder&) = delete;
    Hex_decoder& operator=(const Hex_decoder&) = delete;

    // Feeds the next bytes; false once processing has stopped. Any split of
    // the input into calls gives the same result.
    bool Feed(const uint8_t* bytes, size_t count);
    // Ends processing with `fault`, unless it already stopped.
    void Refuse(Hex_fault fault);
    // The input has ended. An end-of-file record counts even without its
    // line terminator; input without one is refused (Hex_fault::no_end_record).
    Hex_result Finish();

private:
    struct Record {
        Hex_fault fault = Hex_fault::none;
        int32_t count = 0;
        uint32_t address = 0; // base added
        int32_t type = 0;
    };
    Record Parse_line(int32_t length) const;
    void End_line();
    void Stop(Hex_fault fault);

    Flash_image& image_;
    Hex_contents* contents_;
    char line_[Line_capacity];
    int32_t length_ = 0; // characters in line_
    uint32_t base_ = 0;  // extended linear address << 16
    bool stopped_ = false;
    bool last_was_cr_ = false;
    int32_t line_number_ = 1; // of the current byte
    Hex_result result_;
};

// Decodes a whole buffer.
Hex_result Hex_decode(
    Flash_image& image, const uint8_t* bytes, size_t count, Hex_contents* contents = nullptr);

// Reads the file into image. Hex_cannot_open: it cannot be opened or read,
// or is not a regular file (image untouched when it was not opened).
// Hex_invalid: not acceptable Intel HEX, cut before its end-of-file record,
// larger than Largest_hex_file, or changed while it was read (image
// pre-filled, partly written). Never waits on a FIFO or a device.
Hex_result Read_hex_file(Flash_image& image, const char* path, Hex_contents* contents = nullptr);

} // namespace ravik::loader
