// Link frames: AC body AD, with AC/AD/AE inside the body sent as AE + byte.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t Frame_start = 0xAC;
constexpr uint8_t Frame_end = 0xAD;
constexpr uint8_t Frame_escape = 0xAE;

// Longest body a queued message can carry (length byte 255 → 254 body bytes).
constexpr size_t Max_body_size = 254;
// Every body byte escaped, plus the two delimiters.
constexpr size_t Max_frame_size = 2 * Max_body_size + 2;
// Body bytes the receiver keeps; the rest of a longer body is dropped.
constexpr size_t Receive_body_size = 256;

// Writes the frame of `body` into `out` (room for 2 * n + 2 bytes); returns its length.
size_t Encode_frame(const uint8_t* body, size_t n, uint8_t* out);

// The receiving rules: no inside/outside state, a start byte empties the
// store and an end byte hands it over.
struct Frame_decoder {
    uint8_t body[Receive_body_size] = {};
    uint32_t received = 0; // body bytes stored
    bool escape = false;   // the previous byte was an unescaped AE
};

// Takes one received byte. Returns the number of body bytes of a frame that
// this byte completed, or -1; the body stays in `body` until the next byte.
int32_t Decode_byte(Frame_decoder& decoder, uint8_t b);
