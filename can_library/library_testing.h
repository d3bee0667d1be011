// For tests only, never exported: the library back in its state at load, so
// that the cases of one test program do not depend on the order they run in.
#pragma once

namespace ravik::ravdll {

// Stops a running link, closes its device, forgets the construction, the
// device count, the callbacks and the queued commands, and puts the link's
// clock back on the calendar.
void Reset_library();

} // namespace ravik::ravdll
