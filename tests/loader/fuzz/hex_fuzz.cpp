// libFuzzer target for the HEX decoder: any bytes give result 0 or 2, never
// write outside the window, are accepted only with an end-of-file record, and
// any split of the input into feeds gives the same image and result as one
// feed.
#include "hex_reader.h"
#include "../guarded_image.h"

#include <cstdlib>
#include <cstring>

using namespace ravik::loader;

namespace {

Guarded_image Whole;
Guarded_image Split;
uint8_t Guard[65536 - Image_window];
Hex_contents Whole_contents;
Hex_contents Split_contents;

void Require(bool condition)
{
    if (!condition) std::abort();
}

// Whether some line could be an end-of-file record: ':' first, type 01, at
// least 11 characters, within the line capacity. A file without one is never
// accepted.
bool Has_end_record_line(const uint8_t* data, size_t size)
{
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] >= 0x20 && data[i] < 0x80) continue;
        const size_t length = i - start;
        const uint8_t* line = data + start;
        if (length >= 11 && length <= 768 && line[0] == ':' && line[7] == '0' && line[8] == '1') return true;
        start = i + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Whole.Fill(0xAA);
    Split.Fill(0xAA);
    const Hex_result whole = Hex_decode(Whole.image, data, size, &Whole_contents);
    Require(whole.code == Hex_ok || whole.code == Hex_invalid);
    Require((whole.code == Hex_invalid) == (whole.fault != Hex_fault::none));
    Require(whole.line >= 1);
    Require(whole.code != Hex_ok || Has_end_record_line(data, size));
    std::memset(Guard, 0xAA, sizeof Guard);
    Require(std::memcmp(Whole.guard, Guard, sizeof Guard) == 0);
    for (int32_t a = 0; a < Image_window; ++a)
        Require(Whole_contents.written[a] || Whole.image.bytes[a] == 0xFF);

    // Chunk sizes taken from the input itself.
    Hex_decoder split(Split.image, &Split_contents);
    size_t at = 0;
    for (size_t i = 0; at < size; ++i) {
        const size_t chunk = 1 + data[i % size] % 97;
        const size_t n = chunk < size - at ? chunk : size - at;
        split.Feed(data + at, n);
        at += n;
    }
    const Hex_result parts = split.Finish();
    Require(parts.code == whole.code);
    Require(parts.fault == whole.fault);
    Require(parts.line == whole.line);
    Require(Split_contents.records_skipped == Whole_contents.records_skipped);
    Require(Whole.image == Split.image);
    Require(std::memcmp(Split.guard, Guard, sizeof Guard) == 0);
    return 0;
}
