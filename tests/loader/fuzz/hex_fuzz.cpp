// libFuzzer target for the HEX decoder: any bytes give result 0 or 2, never
// write outside the window, and any split of the input into feeds gives the
// same image and result as one feed.
#include "loader/hex_reader.h"
#include "../guarded_image.h"

#include <cstdlib>
#include <cstring>

namespace {

Guarded_image Whole;
Guarded_image Split;
uint8_t Guard[65536 - Image_window];
Hex_decoder Whole_decoder;
Hex_decoder Split_decoder;

void Require(bool condition)
{
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Whole.Fill(0xAA);
    Split.Fill(0xAA);
    const int result = Hex_decode(Whole_decoder, Whole.image, data, size);
    Require(result == Hex_ok || result == Hex_invalid);
    Require((result == Hex_invalid) == (Whole_decoder.fault != Hex_fault::none));
    std::memset(Guard, 0xAA, sizeof Guard);
    Require(std::memcmp(Whole.guard, Guard, sizeof Guard) == 0);
    for (int32_t a = 0; a < Image_window; ++a)
        Require(Whole_decoder.written[a] || Whole.image.bytes[a] == 0xFF);

    // Chunk sizes taken from the input itself.
    Hex_begin(Split_decoder, Split.image);
    size_t at = 0;
    for (size_t i = 0; at < size; ++i) {
        const size_t chunk = 1 + data[i % size] % 97;
        const size_t n = chunk < size - at ? chunk : size - at;
        Hex_feed(Split_decoder, data + at, n);
        at += n;
    }
    Require(Split_decoder.result == result);
    Require(Split_decoder.stop_line == Whole_decoder.stop_line);
    Require(Split_decoder.records_skipped == Whole_decoder.records_skipped);
    Require(Whole.image == Split.image);
    Require(std::memcmp(Split.guard, Guard, sizeof Guard) == 0);
    return 0;
}
