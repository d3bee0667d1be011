#include "can_library/link/queue.h"

#include "can_library/library.h"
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

bool Put_message(uint8_t type, int32_t n, const uint8_t* payload)
{
    if (n < 0 || n > Max_payload || (n > 0 && !payload)) {
        Report_error(RAVDLL_TOO_LONG);
        return false;
    }
    if (!Store_message(Lib.queue, type, static_cast<uint32_t>(n), payload)) {
        Report_error(RAVDLL_QUEUE_FULL);
        return false;
    }
    Wake_worker();
    return true;
}

void Clear_queue()
{
    std::lock_guard guard(Lib.queue.producer);
    Lib.queue.read.store(0, std::memory_order_release);
    Lib.queue.write.store(0, std::memory_order_release);
}

bool Queue_has_message()
{
    return Lib.queue.read.load(std::memory_order_relaxed) != Lib.queue.write.load(std::memory_order_acquire);
}

int32_t Send_next_message()
{
    Command_queue& q = Lib.queue;
    const uint32_t read = q.read.load(std::memory_order_relaxed);
    if (read == q.write.load(std::memory_order_acquire)) return 0;
    const uint32_t length = q.bytes[read];
    uint8_t body[Max_body_size + 1];
    const uint32_t n = length > 0 ? length - 1 : 0;
    for (uint32_t i = 0; i < n; ++i) body[i] = q.bytes[(read + 1 + i) % Queue_size];
    const size_t k = Encode_frame(body, n, Lib.transmit_frame);
    q.read.store((read + length) % Queue_size, std::memory_order_release);
    Write_frame(static_cast<int32_t>(k));
    return static_cast<int32_t>(k);
}

void Write_frame(int32_t count)
{
    uint32_t written = 0;
    Device_write(Lib.transmit_frame, static_cast<uint32_t>(count), &written); // a lost frame is repeated
}
