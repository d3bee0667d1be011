#include "can_library/link/queue.h"

#include "can_library/link/frame.h"
#include "device_access/device_access.h"

namespace {

// Stores the message if it fits; the room test may see an older read
// position, which only makes it more cautious.
bool Store_message(Command_queue& q, uint8_t type, uint32_t n, const uint8_t* payload)
{
    std::lock_guard guard(q.producer);
    const uint32_t write = q.write.load(std::memory_order_relaxed);
    const uint32_t read = q.read.load(std::memory_order_acquire);
    const uint32_t size = n + 2;
    if (read != write && size >= (read - write) % Queue_size) return false;
    uint32_t at = write;
    q.bytes[at] = static_cast<uint8_t>(size);
    at = (at + 1) % Queue_size;
    q.bytes[at] = type;
    for (uint32_t i = 0; i < n; ++i) {
        at = (at + 1) % Queue_size;
        q.bytes[at] = payload[i];
    }
    q.write.store((write + size) % Queue_size, std::memory_order_release);
    return true;
}

} // namespace

bool Payload_accepted(int32_t n, const uint8_t* payload)
{
    return n >= 0 && n <= Max_payload && (n == 0 || payload);
}

bool Put_message(Command_queue& queue, uint8_t type, int32_t n, const uint8_t* payload)
{
    return Payload_accepted(n, payload) && Store_message(queue, type, static_cast<uint32_t>(n), payload);
}

void Clear_queue(Command_queue& queue)
{
    std::lock_guard guard(queue.producer);
    queue.read.store(0, std::memory_order_release);
    queue.write.store(0, std::memory_order_release);
}

bool Queue_has_message(const Command_queue& queue)
{
    return queue.read.load(std::memory_order_relaxed) != queue.write.load(std::memory_order_acquire);
}

Sent_message Send_next_message(Command_queue& q, Frame_buffer& frame)
{
    const uint32_t read = q.read.load(std::memory_order_relaxed);
    if (read == q.write.load(std::memory_order_acquire)) return {};
    const uint32_t length = q.bytes[read];
    const uint8_t type = q.bytes[(read + 1) % Queue_size];
    uint8_t body[Max_body_size + 1];
    const uint32_t n = length > 0 ? length - 1 : 0; // type and payload
    for (uint32_t i = 0; i < n; ++i) body[i] = q.bytes[(read + 1 + i) % Queue_size];
    const auto k = static_cast<int32_t>(Encode_frame(body, n, frame.data()));
    q.read.store((read + length) % Queue_size, std::memory_order_release);
    Write_frame(frame, k);
    return {k, type};
}

void Write_frame(const Frame_buffer& frame, int32_t count)
{
    uint32_t written = 0;
    Device_write(frame.data(), static_cast<uint32_t>(count), &written);
}
