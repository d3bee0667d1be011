#include "handle_frame.h"

#include "protocol.h"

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

} // namespace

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

void Handle_frame(Link_state& link, const uint8_t* body, int32_t n, uint32_t generation)
{
    if (n < 1) return; // an empty body carries no type
    switch (body[0]) {
    case Type_version: Handle_version(link, body, n, generation); break;
    case Type_can_records: Handle_records(link, body, n); break;
    default: break; // acknowledgements only
    }
}

} // namespace ravik::link
