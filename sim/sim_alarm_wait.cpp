#include "sim_alarm.h"

#include "notifier_wait.h"

#include <condition_variable>

namespace ravik::sim {

// A condition variable, waited on as the platform's timed waits allow
// (notifier_wait.h): bringing the alarm forward wakes the sleeper, which then
// sleeps anew until the new time.
struct Notifier_alarm::Impl {
    std::condition_variable wake;
    Time until = Time::max();
    bool rung = false;
};

Notifier_alarm::Notifier_alarm() : impl_(std::make_unique<Impl>()) { }

Notifier_alarm::~Notifier_alarm() = default;

void Notifier_alarm::Arm(Time at) { impl_->until = at; }

void Notifier_alarm::Bring_forward(Time at)
{
    impl_->until = at;
    impl_->wake.notify_one();
}

void Notifier_alarm::Ring()
{
    impl_->rung = true;
    impl_->wake.notify_one();
}

void Notifier_alarm::Wait(std::unique_lock<std::mutex>& lock)
{
    if (!impl_->rung) {
        if (impl_->until == Time::max())
            impl_->wake.wait(lock);
        else
            Notifier_wait(impl_->wake, lock, impl_->until);
    }
    impl_->rung = false;
}

} // namespace ravik::sim
