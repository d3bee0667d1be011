// The bit rates every front end takes (ravik-can, its server, the gateway,
// the Qt plugin; the python-can interface mirrors it): classic CAN's 10 kbit/s
// to 1 Mbit/s, and only a rate whose nearest reachable timing
// (can_library/bit_timing_rule.h, whose numbers these are) is within 1 %. Anything else is refused with the
// nearest reachable rate named, never silently replaced.
#pragma once

#include <cstdint>
#include <string>

namespace ravik::ravdll_client {

inline constexpr int64_t Lowest_bit_rate = 10000;
inline constexpr int64_t Highest_bit_rate = 1000000;
inline constexpr int64_t Bit_rate_tolerance_percent = 1;

struct Bit_rate_verdict {
    bool accepted;
    int64_t nearest; // the reachable rate from Lowest_bit_rate to Highest_bit_rate nearest the request
};

Bit_rate_verdict Check_bit_rate(int64_t rate);

// Empty when the rate is accepted, else why not, naming the nearest reachable rate.
std::string Bit_rate_refusal(int64_t rate);

} // namespace ravik::ravdll_client
