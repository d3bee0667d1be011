// The driver's side of event notification: signalling the event a program
// handed to FT_SetEventNotification (an event handle on Windows, an
// EVENT_HANDLE elsewhere). Used by the drivers this project ships.
#pragma once

namespace ravik::d2xx {

// Signals the event behind `parameter`; a null parameter is ignored.
void Event_signal(void* parameter);

} // namespace ravik::d2xx
