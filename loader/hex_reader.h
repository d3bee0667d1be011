// Intel HEX reader: turns a HEX file into a flash image.
//
// Layers: a pure decoder (bytes in, image and result out; no files, fuzzed)
// and Read_hex_file, which feeds it the file's bytes.
//
// Errors: result codes (Hex_ok 0, Hex_cannot_open 1, Hex_invalid 2); the
// decoder records why it stopped. Nothing is printed, nothing throws.
#pragma once

#include "hex_digit.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>

// Last byte the loader writes; the resident bootloader lives from 0x7F40 up.
constexpr int32_t End_address = 0x7F3F;
constexpr int32_t Image_window = End_address + 1; // bytes 0..End_address
constexpr int32_t Line_capacity = 768;            // characters of one line, without terminator
constexpr int32_t Shortest_record = 11;           // ':' count(2) address(4) type(2) checksum(2)
// Files larger than this are refused. Far above any real image (a full
// 32 KiB image is about 90 KB of HEX), it ends runaway input.
constexpr int64_t Largest_hex_file = 16 * 1024 * 1024;

// Result codes of Read_hex_file.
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

// Reads the file into image: 0 ok, 1 the file cannot be opened or is not a
// regular file (image untouched), 2 not acceptable Intel HEX or larger than
// Largest_hex_file (image pre-filled, partly written). Never waits on a FIFO
// or a device.
int Read_hex_file(Flash_image& image, const char* path);

// Why decoding stopped with Hex_invalid.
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
};
// Short English text for a fault ("checksum mismatch", ...).
const char* Hex_fault_text(Hex_fault fault);

// Decoder state and what it found; one per file.
struct Hex_decoder {
    Flash_image* image = nullptr;
    char line[Line_capacity];
    int32_t length = 0; // characters in line
    uint32_t base = 0;  // extended linear address << 16
    int result = Hex_ok;
    bool stopped = false;    // an end-of-file record or a fault ended processing
    bool end_record = false; // stopped at an end-of-file record
    Hex_fault fault = Hex_fault::none;
    int32_t line_number = 1; // text line (LF, CR or CR LF ends one) of the current byte
    int32_t stop_line = 0;   // line where processing stopped (0 while running)
    bool last_was_cr = false;
    int32_t records_stored = 0;        // data records written into the image
    int32_t records_skipped = 0;       // data records outside 0..End_address, left out whole
    std::bitset<Image_window> written; // addresses some record wrote
    // Why Read_hex_file_detailed gave Hex_cannot_open: the system's error
    // number, or what was there instead of a regular file ("a FIFO", ...).
    int file_error = 0;
    const char* file_refused = nullptr;
    // Told about each data record left out: its first address (base added)
    // and its count. Set by the caller; Hex_begin keeps it.
    std::function<void(uint32_t address, int32_t count)> on_skipped;
};

// Pre-fills image[0..End_address] with 0xFF and resets the decoder.
void Hex_begin(Hex_decoder& decoder, Flash_image& image);
// Feeds the next bytes of the file; false once processing has stopped.
// Any split of the file into calls gives the same result.
bool Hex_feed(Hex_decoder& decoder, const uint8_t* bytes, size_t count);
// Ends processing with Hex_fault::too_large, unless it already stopped.
void Hex_refuse_too_large(Hex_decoder& decoder);
// Hex_begin + Hex_feed over a whole buffer; returns the result (0 or 2).
int Hex_decode(Hex_decoder& decoder, Flash_image& image, const uint8_t* bytes, size_t count);

// Read_hex_file with the decoder's details (line of a fault, records skipped...).
int Read_hex_file_detailed(Flash_image& image, const char* path, Hex_decoder& decoder);
