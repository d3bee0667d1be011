/*
 * Sets the Windows event whose handle arrives as an untyped pointer.
 */
#include "event_signal.h"

#include <windows.h>

namespace ravik::d2xx {

void Event_signal(void* parameter)
{
    if (parameter) SetEvent(static_cast<HANDLE>(parameter));
}

} // namespace ravik::d2xx
