#include "own_frames.h"

#include "ravdll.h"

#include <cstring>

namespace ravik::link {

namespace {

bool Same_frame(const Sent_frame& sent, uint32_t identifier, const uint8_t* data, int32_t length)
{
    if (sent.identifier != identifier || sent.length != length) return false;
    // A remote frame's data bytes are not on the bus.
    return (identifier & RAVDLL_ID_REMOTE) || length <= 0 ||
        (data && std::memcmp(sent.data, data, static_cast<size_t>(length)) == 0);
}

void Drop_first(Own_frames& own, uint32_t n)
{
    own.first = (own.first + n) % Own_frames::Capacity;
    own.count -= n;
}

} // namespace

void Own_written(Own_frames& own, const Sent_frame& frame)
{
    if (own.count == Own_frames::Capacity) Drop_first(own, 1);
    own.ring[(own.first + own.count) % Own_frames::Capacity] = frame;
    ++own.count;
}

uint32_t Own_match(
    Own_frames& own, uint32_t identifier, const uint8_t* data, int32_t length, Own_clock::time_point now)
{
    while (own.count > 0 && now - own.ring[own.first].written > Own_frame_window) Drop_first(own, 1);
    for (uint32_t i = 0; i < own.count; ++i) {
        const Sent_frame& sent = own.ring[(own.first + i) % Own_frames::Capacity];
        if (!Same_frame(sent, identifier, data, length)) continue;
        const uint32_t sequence = sent.sequence;
        for (uint32_t j = i; j + 1 < own.count; ++j) // the later notes move up one place
            own.ring[(own.first + j) % Own_frames::Capacity] =
                own.ring[(own.first + j + 1) % Own_frames::Capacity];
        --own.count;
        return sequence;
    }
    return 0;
}

} // namespace ravik::link
