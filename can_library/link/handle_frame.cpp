#include "handle_frame.h"

#include "protocol.h"

#include <chrono>
#include <cstring>

namespace ravik::link {

namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void Handle_version(Link_state& link, const uint8_t* body, int32_t n, uint32_t generation)
{
    // A body too short to hold the version counts as the wrong one.
    const bool right = n >= 3 && (body[1] | body[2] << 8) == Expected_firmware;
    if (!right) {
        if (Stop_from_worker(link, generation)) Report_error(link, RAVDLL_WRONG_FIRMWARE);
        return;
    }
    if (!link.connected.exchange(true)) Report_error(link, RAVDLL_CONNECTED);
}

// Delivers the records after the type byte in order. The byte budget starts
// at two less than the bytes after the type byte, so records followed by up
// to two spare bytes are all delivered; a record running past the stored
// bytes ends the frame.
void Handle_records(const Link_state& link, const uint8_t* body, int32_t n)
{
    const Ravdll_receive_callback callback = link.receive_callback.load();
    if (!callback || n < 5) return;
    int32_t remaining = n - 3;
    int32_t position = 1;
    while (remaining > 0 && position + Record_header <= n) {
        const uint8_t* record = body + position;
        const int32_t length = record[Record_dlc] & Dlc_length;
        const uint32_t identifier = Record_identifier(record);
        const uint32_t timestamp = Le32(record + Record_timestamp);
        if (length >= 1 && length <= Max_data_length) {
            if (position + Record_header + length > n) return;
            callback(identifier, record + Record_header, length, timestamp);
            remaining -= Record_header + length;
            position += Record_header + length;
        } else {
            callback(identifier, nullptr, 0, timestamp);
            remaining -= Record_header;
            position += Record_header;
        }
    }
}

// The records for a handle's host, as Handle_records walks them; own frames
// marked. Stops once the link stopped (a callback closed it): nothing is
// called after that.
void Handle_records_for_host(
    const Link_state& link, const uint8_t* body, int32_t n, uint32_t generation, Own_frames* own)
{
    const Link_host& host = *link.host;
    if (!host.callbacks.received || n < 5) return;
    const int64_t host_time = Host_time_us();
    const Own_clock::time_point now = Own_clock::now();
    int32_t remaining = n - 3;
    int32_t position = 1;
    while (remaining > 0 && position + Record_header <= n && Link_running(link, generation)) {
        const uint8_t* record = body + position;
        const int32_t length = record[Record_dlc] & Dlc_length;
        const bool has_data = length >= 1 && length <= Max_data_length;
        if (has_data && position + Record_header + length > n) return;
        Ravdll_frame frame {};
        frame.identifier = Record_identifier(record);
        frame.timestamp = Le32(record + Record_timestamp);
        frame.host_time_us = host_time;
        if (has_data) {
            frame.length = length;
            std::memcpy(frame.data, record + Record_header, static_cast<size_t>(length));
        }
        if (own) {
            frame.sequence = Own_match(*own, frame.identifier, frame.data, frame.length, now);
            if (frame.sequence) frame.flags = RAVDLL_FRAME_OWN;
        }
        host.callbacks.received(host.context, &frame);
        const int32_t size = Record_header + (has_data ? length : 0);
        remaining -= size;
        position += size;
    }
}

} // namespace

int64_t Host_time_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

uint32_t Record_identifier(const uint8_t* record)
{
    const uint32_t sidh = record[Record_sidh], sidl = record[Record_sidl];
    const uint32_t eidh = record[Record_eidh], eidl = record[Record_eidl];
    uint32_t value;
    if (sidl & Sidl_extended) {
        value = RAVDLL_ID_EXTENDED | sidh << 21 | (sidl >> 5) << 18 | (sidl & Sidl_eid_high) << 16 |
            eidh << 8 | eidl;
    } else {
        value = sidh << 3 | sidl >> 5;
    }
    if (record[Record_dlc] & Dlc_remote) value |= RAVDLL_ID_REMOTE;
    return value;
}

void Handle_frame(Link_state& link, const uint8_t* body, int32_t n, uint32_t generation, Own_frames* own)
{
    if (n < 1) return; // an empty body carries no type
    switch (body[0]) {
    case Type_version: Handle_version(link, body, n, generation); break;
    case Type_can_records:
        if (link.host)
            Handle_records_for_host(link, body, n, generation, own);
        else
            Handle_records(link, body, n);
        break;
    default: break; // acknowledgements only
    }
}

} // namespace ravik::link
