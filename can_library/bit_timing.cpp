/*
 * Tries each pair of prescaler and segment for the bit rate nearest a request, then packs the
 * winning pair into three register bytes that hold each count minus one.
 */
#include "bit_timing.h"

#include <cstdint>
#include <cstdlib>

namespace ravik::ravdll {

Bit_timing Choose_bit_timing(int32_t rate)
{
    // 64-bit errors: any int32_t request has a nearest candidate.
    int64_t best_error = INT64_MAX;
    Bit_timing best {Max_prescaler, 1, {}};
    for (int32_t p = Max_prescaler; p >= 1; --p) {
        for (int32_t s = 1; s <= Max_segment; ++s) {
            const int64_t error = std::llabs(Candidate_rate(p, s) - rate);
            // Strictly less, so the first of equal candidates stays: 500000 is met by p 10, s 1
            // before p 4, s 3, giving registers 0x09, 0x80, 0x40.
            if (error < best_error) {
                best_error = error;
                best.prescaler = p;
                best.segment = s;
            }
        }
    }
    const uint8_t p1 = static_cast<uint8_t>(best.prescaler - 1);
    const uint8_t s1 = static_cast<uint8_t>(best.segment - 1);
    best.registers[0] = p1 & 0x3F;                                   // SJW 1 quantum
    best.registers[1] = static_cast<uint8_t>(0x80 | (s1 << 3) | s1); // phase 2 programmable, 1 sample
    best.registers[2] = static_cast<uint8_t>(0x40 | s1);             // wake-up filter on
    return best;
}

} // namespace ravik::ravdll
