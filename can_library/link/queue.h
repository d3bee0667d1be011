// The outgoing command queue: host threads produce, the link worker consumes.
#pragma once

#include "can_library/link/frame.h"

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr uint32_t Queue_size = 1024;
constexpr int32_t Max_payload = 253; // the length byte holds payload + 2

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

// Stores one message; false (and error 7 or 6 reported) if it is too long or has no room.
bool Put_message(uint8_t type, int32_t n, const uint8_t* payload);
// Empties the queue. Only while no worker consumes.
void Clear_queue();
// True when a message is waiting (consumer side).
bool Queue_has_message();
// Takes the next message, builds its frame in the transmit frame buffer and
// writes it. Returns the frame length, 0 when the queue is empty.
int32_t Send_next_message();
// Writes the first `count` bytes of the transmit frame buffer to the device.
void Write_frame(int32_t count);
