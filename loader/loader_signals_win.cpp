#include "loader_signals.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace ravik::loader {

namespace {

struct Event_status {
    DWORD event;
    int status;
};
constexpr Event_status Statuses[] = {
    {CTRL_C_EVENT, 130},
    {CTRL_BREAK_EVENT, 130},
    {CTRL_CLOSE_EVENT, 129},
    {CTRL_LOGOFF_EVENT, 143},
    {CTRL_SHUTDOWN_EVENT, 143},
};

std::atomic<int> First_status {0};
std::mutex Handler_lock; // the call of on_stop against the object's end
Stop_signals::State* Current = nullptr;

} // namespace

struct Stop_signals::State {
    std::function<void(int)> on_stop;
};

namespace {

BOOL WINAPI On_console_event(DWORD event)
{
    int status = 0;
    for (const Event_status& e : Statuses)
        if (e.event == event) status = e.status;
    if (status == 0) return FALSE;
    int none = 0;
    if (!First_status.compare_exchange_strong(none, status)) TerminateProcess(GetCurrentProcess(), UINT(none));
    {
        // The system runs this on a thread of its own.
        std::lock_guard<std::mutex> hold(Handler_lock);
        if (Current) Current->on_stop(status);
    }
    // Returning from these ends the process: the program ends it itself once stopped.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

} // namespace

Stop_signals::Stop_signals(std::function<void(int status)> on_stop) : state_(std::make_unique<State>())
{
    state_->on_stop = std::move(on_stop);
    First_status = 0;
    {
        std::lock_guard<std::mutex> hold(Handler_lock);
        Current = state_.get();
    }
    SetConsoleCtrlHandler(On_console_event, TRUE);
}

Stop_signals::~Stop_signals()
{
    SetConsoleCtrlHandler(On_console_event, FALSE);
    std::lock_guard<std::mutex> hold(Handler_lock);
    Current = nullptr;
}

} // namespace ravik::loader
