// The notifier's alarm clock: it sleeps until its alarm time, which other
// threads may bring forward, or until rung. Every call is made under the
// world's lock; Wait releases it while asleep. Where the system has a timer
// that a thread can reset for another (Linux' timerfd), bringing the alarm
// forward wakes nobody; elsewhere it wakes the sleeper to sleep anew.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace ravik::sim {

class Notifier_alarm {
public:
    using Time = std::chrono::steady_clock::time_point; // Time::max(): never

    Notifier_alarm();
    ~Notifier_alarm();
    Notifier_alarm(const Notifier_alarm&) = delete;
    Notifier_alarm& operator=(const Notifier_alarm&) = delete;

    // By the sleeper, before it waits: the time to wake at.
    void Arm(Time at);
    // By another thread: the alarm goes off at `at`, earlier than it was armed for.
    void Bring_forward(Time at);
    // Wakes the sleeper at once (or its next wait, if it is not asleep).
    void Ring();
    // Sleeps until the alarm time or a ring (or spuriously), `lock` released meanwhile.
    void Wait(std::unique_lock<std::mutex>& lock);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ravik::sim
