// How the notifier waits for a device's next handover: until a time on the
// steady clock, or until the world changes. It may return early (a change,
// or the coarse part of a wait); the caller then looks again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ravik::sim {

// Waits with `lock` held on entry and on return.
void Notifier_wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
    std::chrono::steady_clock::time_point until);

} // namespace ravik::sim
