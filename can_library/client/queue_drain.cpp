#include "queue_drain.h"

#include <algorithm>

namespace ravik::ravdll_client {

void Queue_drain::Accepted(Clock::time_point now)
{
    constexpr double capacity = Queue_frame_capacity;
    if (refused_ && any_) {
        // While the queue is full, each frame the link takes makes room for the next.
        frame_time_ = 0.75 * frame_time_ + 0.25 * std::chrono::duration<double>(now - since_);
        frames_ = capacity;
    } else {
        frames_ = std::min(capacity, Frames_left(now) + 1);
    }
    since_ = now;
    refused_ = false;
    any_ = true;
}

double Queue_drain::Frames_left(Clock::time_point now) const
{
    if (!any_) return 0;
    return std::max(0.0, frames_ - std::chrono::duration<double>(now - since_) / frame_time_);
}

Queue_drain::Clock::duration Queue_drain::Wait_time(Clock::time_point now) const
{
    const double frames = Frames_left(now);
    if (frames <= 0) return {};
    // With a margin: the time per frame is an estimate.
    const auto wait = std::chrono::duration_cast<Clock::duration>(1.5 * frames * frame_time_) +
        std::chrono::milliseconds(50);
    return std::min<Clock::duration>(wait, Longest_wait);
}

} // namespace ravik::ravdll_client
