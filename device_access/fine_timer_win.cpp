#include "timed_wait.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// winmm's timer-resolution calls, declared from their documented contract.
extern "C" {
__declspec(dllimport) UINT WINAPI timeBeginPeriod(UINT period_ms);
__declspec(dllimport) UINT WINAPI timeEndPeriod(UINT period_ms);
}

namespace ravik::device_access {

Fine_timer::Fine_timer() { timeBeginPeriod(1); }
Fine_timer::~Fine_timer() { timeEndPeriod(1); }

} // namespace ravik::device_access
