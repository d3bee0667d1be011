// CAN bit timing of the interface's ECAN module (40 MHz clock). The choice
// is a pure function with no failure: every rate has a nearest candidate.
// The Set_BR export (exports.cpp) queues the registers it gives.
#pragma once

#include <cstdint>

namespace ravik::ravdll {

struct Bit_timing {
    int32_t prescaler;    // p, 1..Max_prescaler: a time quantum lasts 2 * p clock periods
    int32_t segment;      // s, 1..Max_segment: propagation, phase 1 and phase 2 quanta each
    uint8_t registers[3]; // BRGCON1, BRGCON2, BRGCON3
};

constexpr int64_t Ecan_clock_hz = 40000000;
constexpr int32_t Max_prescaler = 64;
constexpr int32_t Max_segment = 8;

// The bit rate of prescaler p and segment s: 3 * s + 1 quanta a bit.
constexpr int64_t Candidate_rate(int32_t p, int32_t s) { return Ecan_clock_hz / (2 * p * (3 * s + 1)); }

// The candidate nearest to `rate` bit/s; ties go to the largest prescaler,
// then to the shortest segments.
Bit_timing Choose_bit_timing(int32_t rate);

} // namespace ravik::ravdll
