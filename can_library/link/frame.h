// Link frames: encoding a body into a frame and taking a received frame
// apart byte by byte (the wire format is in protocol.h). Pure functions on
// the buffers they are given; results are lengths, or -1 for "no frame yet".
#pragma once

#include "protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace ravik::link {

// A transmit frame buffer: room for the longest body with every byte escaped.
using Frame_buffer = std::array<uint8_t, Max_frame_size>;

// Writes the frame of `body` into `out` (room for 2 * n + 2 bytes); returns its length.
size_t Encode_frame(const uint8_t* body, size_t n, uint8_t* out);

// The receive side: no inside/outside state; a start byte empties the store
// and an end byte hands it over. `body` is the receive frame buffer.
struct Frame_decoder {
    uint8_t body[Receive_body_size] = {};
    uint32_t received = 0; // body bytes stored
    bool escape = false;   // the previous byte was an unescaped AE
    // Set at a link's start: the interface may be in the middle of a frame,
    // so every byte before the first unescaped start byte is dropped. From
    // then on an end byte hands the store over with or without a start byte.
    bool before_first_start = false;
};

// Takes one received byte. Returns the number of body bytes of a frame that
// this byte completed, or -1; the body stays in `body` until the next byte.
int32_t Decode_byte(Frame_decoder& decoder, uint8_t b);

} // namespace ravik::link
