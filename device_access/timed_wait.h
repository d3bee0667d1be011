// Timed waits as the operating system's timer gives them. A coarse system
// timer (Windows' 15.6 ms by default) rounds every timed wait up to its
// step; RAVIK_TIMER_GRANULARITY_US, in microseconds, plays such a timer on
// any platform, so that the programs' timing can be checked against it.
// Waits that end on an event still end at once.
#pragma once

#include <chrono>

namespace ravik::device_access {

// The granularity asked for by RAVIK_TIMER_GRANULARITY_US (read once), 0 when unset or invalid.
std::chrono::microseconds Timer_granularity();

// `wait` rounded up to the granularity.
std::chrono::nanoseconds Timer_rounded(std::chrono::nanoseconds wait);

// `wait` rounded up to the granularity, then to whole milliseconds: the
// time-out of a poll-like call (0 for a wait of none or less).
int Timer_rounded_ms(std::chrono::nanoseconds wait);

// Sleeps for `wait`, rounded up to the granularity.
void Timed_sleep(std::chrono::nanoseconds wait);

// Asks the system timer for 1 ms steps while it lives, for what still sleeps
// (on Windows; nothing elsewhere). Holds may nest.
class Fine_timer {
public:
    Fine_timer();
    ~Fine_timer();
    Fine_timer(const Fine_timer&) = delete;
    Fine_timer& operator=(const Fine_timer&) = delete;
};

} // namespace ravik::device_access
