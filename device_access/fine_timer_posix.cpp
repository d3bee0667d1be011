#include "timed_wait.h"

namespace ravik::device_access {

// The system timer already has fine steps.
Fine_timer::Fine_timer() = default;
Fine_timer::~Fine_timer() = default;

} // namespace ravik::device_access
