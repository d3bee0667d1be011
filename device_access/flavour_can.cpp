#include "device_access/device_access.h"

// The CAN library opens with both lines set and clears them at stop.
const Device_flavour Flavour = {
    .resting_lines_set = true,
    .purge_after_open = true,
    .reopen_status_checked = true,
    .open_sets_current = false,
    .latency_ms = 1,
    // Every frame from the interface ends with 0xAD: it reaches the host at once.
    .sets_event_char = true,
    .event_char = 0xAD,
};
