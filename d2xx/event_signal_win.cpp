#include "event_signal.h"

#include <windows.h>

void Event_signal(void* parameter)
{
    if (parameter) SetEvent(static_cast<HANDLE>(parameter));
}
