/*
 * Builds a wake-up that remembers one signal from the flag, mutex and condition variable of the
 * driver's EVENT_HANDLE. Signal sets the flag under the mutex, and Wait sleeps only while it finds
 * the flag clear. Wait clears it on the way out, so several signals before one wait count as one.
 */
#include "device_event.h"

#include "ftd2xx_api.h"

#include <ctime>

namespace ravik::device_access {

struct Device_event::Impl {
    EVENT_HANDLE handle;
};

Device_event::Device_event() : impl_(std::make_unique<Impl>())
{
    // The monotonic clock for time-outs: a change of the calendar time moves no wait.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&impl_->handle.eCondVar, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_init(&impl_->handle.eMutex, nullptr);
    impl_->handle.iVar = 0;
}

Device_event::~Device_event()
{
    pthread_cond_destroy(&impl_->handle.eCondVar);
    pthread_mutex_destroy(&impl_->handle.eMutex);
}

// The address points into Impl, so the driver may use it only while this object lives.
void* Device_event::Parameter() { return &impl_->handle; }

void Device_event::Signal()
{
    EVENT_HANDLE& e = impl_->handle;
    pthread_mutex_lock(&e.eMutex);
    e.iVar = 1;
    pthread_cond_broadcast(&e.eCondVar);
    pthread_mutex_unlock(&e.eMutex);
}

void Device_event::Wait(std::chrono::nanoseconds timeout)
{
    using namespace std::chrono;
    timespec until {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    // The sum carries into whole seconds, keeping tv_nsec below one second: 700 ms past the second
    // plus 500 ms adds 1 to tv_sec and leaves 200 ms.
    const auto total = nanoseconds(until.tv_nsec) + (timeout.count() > 0 ? timeout : nanoseconds(0));
    until.tv_sec += static_cast<time_t>(duration_cast<seconds>(total).count());
    until.tv_nsec = static_cast<long>((total % seconds(1)).count());
    EVENT_HANDLE& e = impl_->handle;
    pthread_mutex_lock(&e.eMutex);
    // One wait: a driver that signals without setting the flag still ends it.
    if (!e.iVar && timeout.count() > 0) pthread_cond_timedwait(&e.eCondVar, &e.eMutex, &until);
    e.iVar = 0;
    pthread_mutex_unlock(&e.eMutex);
}

} // namespace ravik::device_access
