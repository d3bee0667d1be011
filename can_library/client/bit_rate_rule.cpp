/*
 * Decides whether a requested bit rate is close enough to one the interface can make, and words
 * the refusal from that same verdict, so the text and the decision cannot disagree.
 */
#include "bit_rate_rule.h"

#include "bit_timing.h"

#include <cstdlib>

namespace ravik::ravdll_client {

using namespace ravik::ravdll;

Bit_rate_verdict Check_bit_rate(int64_t rate)
{
    // Candidates in Set_BR's order: ties keep the first, as it does.
    Bit_rate_verdict v {false, 0};
    int64_t best_error = INT64_MAX;
    for (int32_t p = Max_prescaler; p >= 1; --p) {
        for (int32_t s = 1; s <= Max_segment; ++s) {
            const int64_t candidate = Candidate_rate(p, s);
            // Skipping these keeps the rate named in a refusal one that would itself be accepted.
            if (candidate < Lowest_bit_rate || candidate > Highest_bit_rate) continue;
            const int64_t error = std::llabs(candidate - rate);
            if (error < best_error) {
                best_error = error;
                v.nearest = candidate;
            }
        }
    }
    // Being in range is not enough: for 10000 the nearest candidate is 12500 (p 64, s 8), and 2500
    // * 100 exceeds 10000 * 1. Exactly 1 % off still passes.
    v.accepted = rate >= Lowest_bit_rate && rate <= Highest_bit_rate &&
        best_error * 100 <= rate * Bit_rate_tolerance_percent;
    return v;
}

std::string Bit_rate_refusal(int64_t rate)
{
    const Bit_rate_verdict v = Check_bit_rate(rate);
    if (v.accepted) return {};
    return "bit rate " + std::to_string(rate) + " cannot be made: the interface takes " +
        std::to_string(Lowest_bit_rate) + " to " + std::to_string(Highest_bit_rate) + " bit/s, within " +
        std::to_string(Bit_rate_tolerance_percent) +
        " % of a rate it makes; the nearest the interface makes is " + std::to_string(v.nearest) + " bit/s";
}

} // namespace ravik::ravdll_client
