// For tests only: the module back in its state at process start, so that
// cases of one program do not depend on the order they run in.
#pragma once

namespace ravik::device_access {

// Forgets the driver binding (the library stays loaded) and the device list.
void Reset_device_access();

} // namespace ravik::device_access
