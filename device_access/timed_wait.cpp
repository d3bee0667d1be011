/*
 * Rounds waits up to a step read from the environment; sleeps and poll time-outs both pass through
 * Timer_rounded, so one setting governs them.
 */
#include "timed_wait.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

namespace ravik::device_access {

namespace {

constexpr const char* Granularity_variable = "RAVIK_TIMER_GRANULARITY_US";
constexpr long long Most_granularity_us = 1000000;

std::chrono::microseconds Read_granularity()
{
    const char* text = std::getenv(Granularity_variable);
    if (!text || !*text) return {};
    char* end = nullptr;
    errno = 0;
    const long long us = std::strtoll(text, &end, 10);
    // `*end` rejects trailing text such as "500us"; errno catches overflow.
    if (errno || *end || us <= 0 || us > Most_granularity_us) return {};
    return std::chrono::microseconds(us);
}

} // namespace

std::chrono::microseconds Timer_granularity()
{
    static const std::chrono::microseconds granularity = Read_granularity();
    return granularity;
}

std::chrono::nanoseconds Timer_rounded(std::chrono::nanoseconds wait)
{
    const std::chrono::nanoseconds step = Timer_granularity();
    if (step.count() == 0 || wait.count() <= 0) return wait;
    // Integer division drops the remainder: with a 15600 us step, 20 ms gives 35599999 / 15600000
    // = 2 steps, 31.2 ms, and an exact multiple stays unchanged.
    return (wait + step - std::chrono::nanoseconds(1)) / step * step;
}

int Timer_rounded_ms(std::chrono::nanoseconds wait)
{
    if (wait.count() <= 0) return 0;
    // Rounding down would turn a wait under 1 ms into 0, and a poll loop would spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(Timer_rounded(wait)).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// At least the rounded time: some systems' sleeps end up to a tick early.
void Timed_sleep(std::chrono::nanoseconds wait)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so repeated sleeps do not add up.
    const auto until = Clock::now() + Timer_rounded(wait);
    for (auto now = Clock::now(); now < until; now = Clock::now()) std::this_thread::sleep_for(until - now);
}

} // namespace ravik::device_access
