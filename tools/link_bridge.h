// The hand-over from RAVDLL's link thread to a program's own thread: the
// library's callbacks queue what they are given, the program takes it from
// the queue on its own thread. ravik-can and its server share it.
#pragma once

#include "ravdll.h"
#include "ravik_can_frame.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace ravik::tools {

// A received frame, or a code from the error callback; stamped on the
// calendar clock when the callback ran.
struct Link_event {
    bool is_frame;
    int32_t code; // when neither is_frame nor confirmed
    bool confirmed = false; // a link handle's confirmation of a sent frame: `sequence`
    bool own = false;       // a frame: the link's own, returned by the interface
    uint32_t sequence = 0;  // confirmed and own frames: the send's number
    Can_frame frame;
    int64_t time_us;
    uint32_t device_ms; // a frame's time on the interface's own clock (milliseconds, wraps)
};

class Link_bridge {
public:
    using Clock = std::chrono::steady_clock;

    // The eleven exports' callbacks carry no context, so a process has one
    // bridge for them. Never destroyed: the library's thread may still call
    // in while the process exits.
    static Link_bridge& Shared();

    // A bridge of one link handle: Link_callbacks with it as the context.
    // It outlives its link, whose close returns once no callback runs.
    Link_bridge() = default;
    static const Ravdll_callbacks Link_callbacks;

    // The callbacks to register with RAVDLL; they queue on the shared bridge.
    static void RAVDLL_CALL On_receive(
        uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp);
    static void RAVDLL_CALL On_error(int32_t code);

    Link_bridge(const Link_bridge&) = delete;
    Link_bridge& operator=(const Link_bridge&) = delete;

    // Whether the error callback passes over the queue's refusals (queue full,
    // too long): a program that hears of them from the refusing call's result.
    void Pass_over_refusals(bool pass_over);

    // Called, under the bridge's lock, when an event arrives while none
    // waits; empty for none. Clearing it waits for a call under way.
    void Set_wake(std::function<void()> wake);

    // Every event waiting, oldest first.
    std::deque<Link_event> Take_all();

    // The oldest code waiting, taken out of turn: the reason for a refusal
    // just made. Frames keep their place.
    std::optional<Link_event> Take_code();

    // The next event, waiting for one until `deadline` (none: no end) or
    // until `stop` is set. Empty on time-out or stop. `stop` is looked at
    // first; whoever sets it calls Interrupt. The deadline is kept as the
    // system's timer keeps it (RAVIK_TIMER_GRANULARITY_US).
    std::optional<Link_event> Next(std::optional<Clock::time_point> deadline, const std::atomic<bool>& stop);

    // Wakes Next's waits to look at their stop flag.
    void Interrupt();

    void Clear();

    // What a link handle's callbacks hand over.
    void Push_event(const Link_event& event);

private:
    void Push(const Link_event& event);

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Link_event> events_;
    std::function<void()> wake_;
    std::atomic<bool> pass_over_refusals_ {false};
};

} // namespace ravik::tools
