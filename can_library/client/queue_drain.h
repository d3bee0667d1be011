// The frames still queued: how many frames a host program handed to RAVDLL
// may still wait in its command queue, which stopping the link drops, and
// so how long to keep the link up before stopping it. The time the link
// takes per frame is learnt while the queue is full.
#pragma once

#include "protocol.h"
#include "queue.h"

#include <chrono>
#include <cstdint>

namespace ravik::ravdll_client {

using ravik::link::Max_data_length;
using ravik::link::Queue_size;

// One queued CAN frame of 8 data bytes: the length and type bytes, the four
// identifier bytes and the data.
inline constexpr uint32_t Queued_frame_bytes = 2 + 4 + Max_data_length;
// The frames the command queue holds at once; a full queue keeps one byte free.
inline constexpr uint32_t Queue_frame_capacity = (Queue_size - 1) / Queued_frame_bytes;

class Queue_drain {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds Longest_wait {2000};

    // Send_CAN (or another command) took a frame at `now`.
    void Accepted(Clock::time_point now);
    // Send_CAN found the queue full.
    void Refused() { refused_ = true; }
    // The frames that may still wait at `now`.
    double Frames_left(Clock::time_point now) const;
    // How long to keep the link up for them, with a margin, at most Longest_wait.
    Clock::duration Wait_time(Clock::time_point now) const;

private:
    double frames_ = 0;
    Clock::time_point since_ {};
    std::chrono::duration<double> frame_time_ {0.02}; // a guess until learnt
    bool refused_ = false;
    bool any_ = false;
};

} // namespace ravik::ravdll_client
