/*
 * Passes messages from several host threads to one consumer through a ring of bytes. Put_message
 * checks the payload and stores it under the producer lock; Take_message copies the oldest message
 * out without a lock. The two sides coordinate only through the atomic positions, and equal
 * positions mean an empty queue.
 */
#include "queue.h"

namespace ravik::link {

namespace {

// Stores the message if it fits; the room test may see an older read
// position, which only makes it more cautious.
bool Store_message(Command_queue& q, uint8_t type, uint32_t n, const uint8_t* payload, uint32_t* transmit_number)
{
    std::lock_guard guard(q.producer);
    const uint32_t write = q.write.load(std::memory_order_relaxed);
    const uint32_t read = q.read.load(std::memory_order_acquire);
    const uint32_t size = n + 2;
    // A completely filled ring would look empty, so a message as large as the free space is
    // refused too: with write at 1000 and read at 20 there are 44 bytes, and sizes up to 43 go in.
    if (read != write && size >= (read - write) % Queue_size) return false;
    uint32_t at = write;
    q.bytes[at] = static_cast<uint8_t>(size);
    at = (at + 1) % Queue_size;
    q.bytes[at] = type;
    for (uint32_t i = 0; i < n; ++i) {
        at = (at + 1) % Queue_size;
        q.bytes[at] = payload[i];
    }
    if (type == Type_transmit) {
        const uint32_t number = q.transmits.load(std::memory_order_relaxed) + 1;
        // Stored ahead of the write position, so a consumer that sees the message also sees it
        // counted.
        q.transmits.store(number, std::memory_order_release);
        if (transmit_number) *transmit_number = number;
    }
    q.write.store((write + size) % Queue_size, std::memory_order_release);
    return true;
}

} // namespace

bool Payload_accepted(int32_t n, const uint8_t* payload)
{
    return n >= 0 && n <= Max_payload && (n == 0 || payload);
}

bool Put_message(
    Command_queue& queue, uint8_t type, int32_t n, const uint8_t* payload, uint32_t* transmit_number)
{
    return Payload_accepted(n, payload) &&
        Store_message(queue, type, static_cast<uint32_t>(n), payload, transmit_number);
}

void Clear_queue(Command_queue& queue)
{
    std::lock_guard guard(queue.producer);
    queue.read.store(0, std::memory_order_release);
    queue.write.store(0, std::memory_order_release);
    queue.transmits.store(0, std::memory_order_release);
}

bool Queue_has_message(const Command_queue& queue)
{
    return queue.read.load(std::memory_order_relaxed) != queue.write.load(std::memory_order_acquire);
}

bool Take_message(Command_queue& q, Queued_message& message)
{
    const uint32_t read = q.read.load(std::memory_order_relaxed);
    if (read == q.write.load(std::memory_order_acquire)) return false;
    const uint32_t length = q.bytes[read];          // payload + 2
    const uint32_t n = length > 0 ? length - 1 : 0; // type and payload
    for (uint32_t i = 0; i < n; ++i) message.body[i] = q.bytes[(read + 1 + i) % Queue_size];
    message.length = n;
    // Released only after the copy, since from here on a producer may overwrite these bytes.
    q.read.store((read + length) % Queue_size, std::memory_order_release);
    return true;
}

} // namespace ravik::link
