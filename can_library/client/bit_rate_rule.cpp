#include "bit_rate_rule.h"

#include "bit_timing_rule.h"

static_assert(ravik::ravdll_client::Lowest_bit_rate == RAVIK_LOWEST_BIT_RATE);
static_assert(ravik::ravdll_client::Highest_bit_rate == RAVIK_HIGHEST_BIT_RATE);
static_assert(ravik::ravdll_client::Bit_rate_tolerance_percent == RAVIK_BIT_RATE_TOLERANCE_PERCENT);

namespace ravik::ravdll_client {

Bit_rate_verdict Check_bit_rate(int64_t rate)
{
    const ravik_bit_rate_verdict v = ravik_check_bit_rate(rate);
    return {v.accepted != 0, v.nearest};
}

std::string Bit_rate_refusal(int64_t rate)
{
    const Bit_rate_verdict v = Check_bit_rate(rate);
    if (v.accepted) return {};
    const std::string head = "bit rate " + std::to_string(rate) + " cannot be made: ";
    const std::string nearest = "the nearest the interface makes is " + std::to_string(v.nearest) + " bit/s";
    if (rate < Lowest_bit_rate || rate > Highest_bit_rate)
        return head + "classic CAN runs at " + std::to_string(Lowest_bit_rate) + " to " +
            std::to_string(Highest_bit_rate) + " bit/s; " + nearest;
    return head + nearest + ", more than " + std::to_string(Bit_rate_tolerance_percent) + " % away";
}

} // namespace ravik::ravdll_client
