// CAN bit timing of the interface's ECAN module (40 MHz clock), as the
// library's C++ sees the rule of bit_timing_rule.h, which the kernel driver
// shares. The choice is a pure function with no failure: every rate has a
// nearest candidate. The Set_BR export (exports.cpp) queues the registers
// it gives.
#pragma once

#include "bit_timing_rule.h"

#include <cstdint>

namespace ravik::ravdll {

struct Bit_timing {
    int32_t prescaler;    // p, 1..Max_prescaler: a time quantum lasts 2 * p clock periods
    int32_t segment;      // s, 1..Max_segment: propagation, phase 1 and phase 2 quanta each
    uint8_t registers[3]; // BRGCON1, BRGCON2, BRGCON3
};

constexpr int64_t Ecan_clock_hz = RAVIK_ECAN_CLOCK_HZ;
constexpr int32_t Max_prescaler = RAVIK_MAX_PRESCALER;
constexpr int32_t Max_segment = RAVIK_MAX_SEGMENT;

// The bit rate of prescaler p and segment s: 3 * s + 1 quanta a bit.
inline int64_t Candidate_rate(int32_t p, int32_t s) { return ravik_candidate_rate(p, s); }

// The candidate nearest to `rate`; ties go to the largest prescaler, then
// to the shortest segments.
Bit_timing Choose_bit_timing(int32_t rate);

} // namespace ravik::ravdll
