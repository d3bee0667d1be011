#include "frame.h"

namespace ravik::link {

namespace {

constexpr bool Needs_escape(uint8_t b) { return b == Frame_start || b == Frame_end || b == Frame_escape; }

} // namespace

size_t Encode_frame(const uint8_t* body, size_t n, uint8_t* out)
{
    size_t k = 0;
    out[k++] = Frame_start;
    for (size_t i = 0; i < n; ++i) {
        if (Needs_escape(body[i])) out[k++] = Frame_escape;
        out[k++] = body[i];
    }
    out[k++] = Frame_end;
    return k;
}

int32_t Decode_byte(Frame_decoder& d, uint8_t b)
{
    if (d.before_first_start) {
        if (!d.escape && b == Frame_start) {
            d.before_first_start = false;
            d.received = 0;
        } else {
            d.escape = !d.escape && b == Frame_escape; // an escaped start byte is data, not a start
        }
        return -1;
    }
    if (!d.escape) {
        switch (b) {
        case Frame_start: d.received = 0; return -1;
        case Frame_end: {
            const int32_t n = static_cast<int32_t>(d.received);
            d.received = 0;
            return n;
        }
        case Frame_escape: d.escape = true; return -1;
        default: break;
        }
    }
    d.escape = false;
    if (d.received < Receive_body_size) d.body[d.received++] = b;
    return -1;
}

} // namespace ravik::link
