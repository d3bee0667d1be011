#include "device_event.h"

#include <windows.h>

namespace ravik::device_access {

struct Device_event::Impl {
    HANDLE handle;
};

// Auto-reset: a wait takes the signal, and a signal given before the wait ends it at once.
Device_event::Device_event() : impl_(std::make_unique<Impl>())
{
    impl_->handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

Device_event::~Device_event()
{
    if (impl_->handle) CloseHandle(impl_->handle);
}

void* Device_event::Parameter() { return impl_->handle; }

void Device_event::Signal()
{
    if (impl_->handle) SetEvent(impl_->handle);
}

void Device_event::Wait(std::chrono::nanoseconds timeout)
{
    using namespace std::chrono;
    const auto ms = ceil<milliseconds>(timeout).count();
    const DWORD wait = ms <= 0 ? 0 : ms >= 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
    if (impl_->handle)
        WaitForSingleObject(impl_->handle, wait);
    else
        Sleep(wait);
}

} // namespace ravik::device_access
