/* SPDX-License-Identifier: GPL-2.0-only OR BSD-3-Clause */
/*
 * Bit timing of the interface's ECAN module (40 MHz clock): which
 * prescaler and segments make a rate, the three registers the bit-rate
 * command carries, and which requests the interface takes. One rule for
 * the CAN library (Set_BR, the front ends' check) and the kernel driver
 * (can_ravik): integer arithmetic only, no library calls, so that it
 * builds as C, as C++ and inside the kernel.
 */
#ifndef RAVIK_BIT_TIMING_RULE_H
#define RAVIK_BIT_TIMING_RULE_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#define RAVIK_ECAN_CLOCK_HZ 40000000
#define RAVIK_MAX_PRESCALER 64
#define RAVIK_MAX_SEGMENT 8
/* Classic CAN's 10 kbit/s to 1 Mbit/s, within 1 % of a rate made. */
#define RAVIK_LOWEST_BIT_RATE 10000
#define RAVIK_HIGHEST_BIT_RATE 1000000
#define RAVIK_BIT_RATE_TOLERANCE_PERCENT 1
#define RAVIK_NO_CANDIDATE ((int64_t)0x7FFFFFFFFFFFFFFFLL)

struct ravik_bit_timing {
	int32_t prescaler;	/* p: a time quantum lasts 2 * p clock periods */
	int32_t segment;	/* s: propagation, phase 1 and phase 2 quanta each */
	uint8_t registers[3];	/* BRGCON1, BRGCON2, BRGCON3 */
};

struct ravik_bit_rate_verdict {
	int accepted;
	int32_t nearest;	/* the rate made in range nearest the request */
};

/* A bit of prescaler p and segment s lasts 3 * s + 1 quanta. */
static inline int32_t ravik_candidate_rate(int32_t p, int32_t s)
{
	return RAVIK_ECAN_CLOCK_HZ / (2 * p * (3 * s + 1));
}

static inline int64_t ravik_rate_distance(int64_t a, int64_t b)
{
	return a > b ? a - b : b - a;
}

/*
 * The candidate nearest to rate; ties go to the largest prescaler, then
 * to the shortest segments. Every request has one.
 */
static inline struct ravik_bit_timing ravik_choose_bit_timing(int64_t rate)
{
	struct ravik_bit_timing t;
	int64_t best = RAVIK_NO_CANDIDATE;
	int32_t p, s;
	uint8_t p1, s1;

	t.prescaler = RAVIK_MAX_PRESCALER;
	t.segment = 1;
	for (p = RAVIK_MAX_PRESCALER; p >= 1; p--) {
		for (s = 1; s <= RAVIK_MAX_SEGMENT; s++) {
			int64_t error = ravik_rate_distance(ravik_candidate_rate(p, s), rate);

			if (error < best) {
				best = error;
				t.prescaler = p;
				t.segment = s;
			}
		}
	}
	p1 = (uint8_t)(t.prescaler - 1);
	s1 = (uint8_t)(t.segment - 1);
	t.registers[0] = p1 & 0x3F;			/* SJW 1 quantum */
	t.registers[1] = (uint8_t)(0x80 | (s1 << 3) | s1); /* phase 2 set, 1 sample */
	t.registers[2] = (uint8_t)(0x40 | s1);		/* wake-up filter on */
	return t;
}

/*
 * Whether the interface takes a request: within classic CAN's range and
 * within 1 % of a rate made there. The nearest is named either way.
 */
static inline struct ravik_bit_rate_verdict ravik_check_bit_rate(int64_t rate)
{
	struct ravik_bit_rate_verdict v;
	int64_t best = RAVIK_NO_CANDIDATE;
	int32_t p, s;

	v.accepted = 0;
	v.nearest = 0;
	for (p = RAVIK_MAX_PRESCALER; p >= 1; p--) {
		for (s = 1; s <= RAVIK_MAX_SEGMENT; s++) {
			int32_t candidate = ravik_candidate_rate(p, s);
			int64_t error;

			if (candidate < RAVIK_LOWEST_BIT_RATE ||
			    candidate > RAVIK_HIGHEST_BIT_RATE)
				continue;
			error = ravik_rate_distance(candidate, rate);
			if (error < best) {
				best = error;
				v.nearest = candidate;
			}
		}
	}
	v.accepted = rate >= RAVIK_LOWEST_BIT_RATE &&
		     rate <= RAVIK_HIGHEST_BIT_RATE &&
		     best * 100 <= rate * RAVIK_BIT_RATE_TOLERANCE_PERCENT;
	return v;
}

#endif /* RAVIK_BIT_TIMING_RULE_H */
