// The link's own frames among the received ones: an interface that returns
// every frame it sent (as a received CAN record) returns them in send order,
// soon after it took them. The worker notes each frame as it goes out; a
// received record equal to one noted within Own_frame_window is its return.
// Worker-local, no locks; results are sequence numbers, 0 for "not own".
#pragma once

#include "protocol.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace ravik::link {

using Own_clock = std::chrono::steady_clock;

// How long after its write a frame's return is looked for. An interface that
// returns nothing (or a frame lost on the way back) leaves its note to expire.
constexpr auto Own_frame_window = std::chrono::milliseconds(500);

struct Sent_frame {
    uint32_t identifier = 0; // as the host gave it (RAVDLL_ID_* flags)
    int32_t length = 0;
    uint8_t data[Max_data_length] = {};
    uint32_t sequence = 0; // the send's number on the link
    Own_clock::time_point written {};
};

// The frames written and not yet returned, oldest first, in a ring.
struct Own_frames {
    static constexpr uint32_t Capacity = 64; // more than can be written within the window
    std::array<Sent_frame, Capacity> ring {};
    uint32_t first = 0;
    uint32_t count = 0;
};

// Notes a frame just written; the oldest note gives way when the ring is full.
void Own_written(Own_frames& own, const Sent_frame& frame);

// The sequence number of the oldest noted frame that the record (host
// identifier value, data, length) equals, or 0; a match takes the note out.
uint32_t Own_match(
    Own_frames& own, uint32_t identifier, const uint8_t* data, int32_t length, Own_clock::time_point now);

} // namespace ravik::link
