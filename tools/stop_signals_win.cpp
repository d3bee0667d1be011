#include "stop_signals.h"

#include <windows.h>

#include <csignal>
#include <utility>

namespace ravik::tools {

namespace {

std::function<void()>* Stop_call = nullptr;

BOOL WINAPI On_console_event(DWORD event)
{
    if (!Stop_call) return FALSE;
    (*Stop_call)();
    // The console's closing ends the process when this returns: the stop path gets its time first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(3000);
    return TRUE;
}

} // namespace

void Watch_stop_signals(std::function<void()> on_stop)
{
    Stop_call = new std::function<void()>(std::move(on_stop)); // never freed: the handler may run at exit
    SetConsoleCtrlHandler(On_console_event, TRUE);
}

} // namespace ravik::tools
