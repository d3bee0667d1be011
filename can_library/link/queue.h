// The outgoing command queue: host threads put messages in, the link worker
// takes them out one at a time. A pure data structure: what a message becomes
// on the wire is the worker's business.
//
// Results are truth values. A refusal is not reported here: the caller tells
// the host (Payload_accepted separates "too long" from "full").
#pragma once

#include "protocol.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ravik::link {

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
    // Transmit messages stored since the queue was last cleared: the number
    // of the last one, in queue order (written under `producer`).
    std::atomic<uint32_t> transmits {0};
};

// One message as taken out of the queue: its body, the type byte then the payload.
struct Queued_message {
    uint8_t body[Max_body_size];
    uint32_t length; // body bytes, 1 or more
};

// True when `n` payload bytes at `payload` make a message the queue can take at all.
bool Payload_accepted(int32_t n, const uint8_t* payload);
// Stores one message (producer side). False, nothing stored, when the payload
// is not accepted or the message would reach the unread data. A stored
// transmit message's number (1 for the first since the clear) goes to
// *transmit_number when given.
bool Put_message(Command_queue& queue, uint8_t type, int32_t n, const uint8_t* payload,
    uint32_t* transmit_number = nullptr);
// Empties the queue. Only while no worker consumes.
void Clear_queue(Command_queue& queue);
// True when a message is waiting (consumer side).
bool Queue_has_message(const Command_queue& queue);
// Takes the next message into `message` (consumer side). False when the queue is empty.
bool Take_message(Command_queue& queue, Queued_message& message);

} // namespace ravik::link
