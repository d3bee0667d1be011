// A device's wake-up: the event its driver signals when bytes arrive or its
// modem status changes (where the driver takes one), which other threads
// set too, through Device_wake. Platform files: an event object on Windows,
// the driver's EVENT_HANDLE (condition variable, mutex, flag) elsewhere.
#pragma once

#include <chrono>
#include <memory>

namespace ravik::device_access {

class Device_event {
public:
    Device_event();
    ~Device_event();
    Device_event(const Device_event&) = delete;
    Device_event& operator=(const Device_event&) = delete;

    // What FT_SetEventNotification is given.
    void* Parameter();
    void Signal();
    // Waits until signalled or `timeout` passed, and takes the signal. A
    // signal given before the wait began ends it at once.
    void Wait(std::chrono::nanoseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ravik::device_access
