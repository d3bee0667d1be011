#include "timed_wait.h"

// The system timer already has fine steps.
Fine_timer::Fine_timer() = default;
Fine_timer::~Fine_timer() = default;
