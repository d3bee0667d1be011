// Windows ends a timed wait on an object only at a step of its system timer
// (under Wine: the next whole millisecond after the rounded-up time-out), so
// a handover due within a millisecond would be signalled one or two late.
// Its delay call takes 100 ns units and, under Wine, sleeps that long: the
// last stretch before a handover is slept, the rest waited on the world.
#include "notifier_wait.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace ravik::sim {

namespace {

using namespace std::chrono;

// Longer than a timed wait can overrun (its time-out rounded up twice), so
// that the wait before the sleep never ends after the handover.
constexpr auto Slept_span = 2ms;

// ntdll's delay call, declared from its contract: a negative time is
// relative, in 100 ns units; not alertable.
using Delay_call = LONG(WINAPI*)(BOOLEAN alertable, LARGE_INTEGER* time);

Delay_call Find_delay_call()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC found = ntdll ? GetProcAddress(ntdll, "NtDelayExecution") : nullptr;
    return reinterpret_cast<Delay_call>(reinterpret_cast<void*>(found));
}

void Sleep_for(nanoseconds span)
{
    static const Delay_call delay = Find_delay_call();
    if (delay) {
        LARGE_INTEGER time;
        time.QuadPart = -static_cast<LONGLONG>((span.count() + 99) / 100);
        delay(FALSE, &time);
    } else {
        Sleep(static_cast<DWORD>(ceil<milliseconds>(span).count()));
    }
}

} // namespace

void Notifier_wait(
    std::condition_variable& changed, std::unique_lock<std::mutex>& lock, steady_clock::time_point until)
{
    const auto left = until - steady_clock::now();
    if (left > Slept_span) {
        changed.wait_until(lock, until - Slept_span);
        return;
    }
    if (left <= nanoseconds(0)) return;
    // Unlocked: the host's calls go on meanwhile; a change is seen after the sleep.
    lock.unlock();
    Sleep_for(left);
    lock.lock();
}

} // namespace ravik::sim
