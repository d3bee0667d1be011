#include "can_library/link/handle_frame.h"

#include "can_library/library.h"

namespace {

constexpr uint8_t Version_answer = 0;
constexpr uint8_t Can_records = 5;
constexpr int32_t Record_header = 9; // SIDH SIDL EIDH EIDL DLC, 4-byte timestamp

constexpr uint8_t Sidl_extended = 0x08;
constexpr uint8_t Dlc_remote = 0x40;
constexpr uint32_t Value_extended = 1u << 31;
constexpr uint32_t Value_remote = 1u << 30;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void Handle_version(const uint8_t* body, int32_t n, uint32_t generation)
{
    // A body too short to hold the version counts as the wrong one.
    const bool right = n >= 3 && (body[1] | body[2] << 8) == Expected_firmware;
    if (!right) {
        if (Stop_from_worker(generation)) Report_error(RAVDLL_WRONG_FIRMWARE);
        return;
    }
    if (!Lib.connected.exchange(true)) Report_error(RAVDLL_CONNECTED);
}

void Handle_records(const uint8_t* body, int32_t n)
{
    const Ravdll_receive_callback callback = Lib.receive_callback.load();
    // n + 1 here is the argument the receiving rules count with (stored bytes + 1).
    if (!callback || n + 1 < 6) return;
    int32_t remaining = n + 1 - 4;
    int32_t position = 1;
    while (remaining > 0 && position + Record_header <= n) {
        const uint8_t* record = body + position;
        const int32_t length = record[4] & 0x0F;
        const uint32_t identifier = Record_identifier(record);
        const uint32_t timestamp = Le32(record + 5);
        if (length >= 1 && length <= 8) {
            if (position + Record_header + length > n) return; // runs past the stored bytes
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
    const uint32_t sidh = record[0], sidl = record[1], eidh = record[2], eidl = record[3];
    uint32_t value;
    if (sidl & Sidl_extended) {
        value = Value_extended | sidh << 21 | (sidl >> 5) << 18 | (sidl & 0x03) << 16 | eidh << 8 | eidl;
    } else {
        value = sidh << 3 | sidl >> 5;
    }
    if (record[4] & Dlc_remote) value |= Value_remote;
    return value;
}

void Handle_frame(const uint8_t* body, int32_t n, uint32_t generation)
{
    if (n < 1) return; // an empty body carries no type
    switch (body[0]) {
    case Version_answer: Handle_version(body, n, generation); break;
    case Can_records: Handle_records(body, n); break;
    default: break; // acknowledgements only
    }
}
