// The outgoing command queue: host threads produce, the link worker consumes
// and turns each message into a frame it writes to the device.
//
// Results are truth values and lengths. A refusal is not reported here: the
// caller tells the host (Payload_accepted separates "too long" from "full").
#pragma once

#include "can_library/link/protocol.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

constexpr uint32_t Queue_size = 1024;
constexpr int32_t Max_payload = 253; // the length byte holds payload + 2
static_assert(Max_body_size == Max_payload + 1, "a frame body is the type and the payload");

// A circular byte queue of messages: length byte (payload + 2), type, payload.
// Only producers write `write` and the bytes ahead of it; only the consumer
// writes `read`. Each position is published with a release store after the
// bytes it covers, and read with an acquire load.
struct Command_queue {
    uint8_t bytes[Queue_size] = {};
    std::atomic<uint32_t> write {0};
    std::atomic<uint32_t> read {0};
    std::mutex producer; // host threads may call the command exports concurrently
};

// A transmit frame buffer: room for the longest message with every byte escaped.
using Frame_buffer = std::array<uint8_t, Max_frame_size>;

// What Send_next_message wrote: the frame's length (0 when the queue was
// empty) and the message's type, which the frame's acknowledgement carries.
struct Sent_message {
    int32_t length = 0;
    uint8_t type = 0;
};

// True when `n` payload bytes at `payload` make a message the queue can take at all.
bool Payload_accepted(int32_t n, const uint8_t* payload);
// Stores one message (producer side). False, nothing stored, when the payload
// is not accepted or the message would reach the unread data.
bool Put_message(Command_queue& queue, uint8_t type, int32_t n, const uint8_t* payload);
// Empties the queue. Only while no worker consumes.
void Clear_queue(Command_queue& queue);
// True when a message is waiting (consumer side).
bool Queue_has_message(const Command_queue& queue);
// Takes the next message (consumer side), builds its frame in `frame` and writes it.
Sent_message Send_next_message(Command_queue& queue, Frame_buffer& frame);
// Writes the first `count` bytes of `frame` to the current device; a lost
// write shows as a missing acknowledgement, so its status is not examined.
void Write_frame(const Frame_buffer& frame, int32_t count);
