#include "sim_alarm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace ravik::sim {

// A timerfd on the monotonic clock (steady_clock's) for the alarm, an
// eventfd for rings; both keep their state until read, so nothing set while
// the sleeper is between releasing the lock and polling is lost.
struct Notifier_alarm::Impl {
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    int ring = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    void Set(Time at)
    {
        itimerspec spec {};
        if (at != Time::max()) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
            // 0 disarms: the clock's very start is in the past anyway.
            const int64_t due = ns > 0 ? ns : 1;
            spec.it_value.tv_sec = time_t(due / 1000000000);
            spec.it_value.tv_nsec = long(due % 1000000000);
        }
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
    }
};

Notifier_alarm::Notifier_alarm() : impl_(std::make_unique<Impl>()) { }

Notifier_alarm::~Notifier_alarm()
{
    close(impl_->timer);
    close(impl_->ring);
}

void Notifier_alarm::Arm(Time at) { impl_->Set(at); }

void Notifier_alarm::Bring_forward(Time at) { impl_->Set(at); }

void Notifier_alarm::Ring()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(impl_->ring, &one, sizeof one);
}

void Notifier_alarm::Wait(std::unique_lock<std::mutex>& lock)
{
    pollfd fds[2] = {{impl_->timer, POLLIN, 0}, {impl_->ring, POLLIN, 0}};
    lock.unlock();
    poll(fds, 2, -1);
    lock.lock();
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(impl_->timer, &count, sizeof count);
    n = read(impl_->ring, &count, sizeof count);
}

} // namespace ravik::sim
