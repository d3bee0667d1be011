#include "device_access/device_access.h"

// The loader opens with both lines cleared; the transfer sets them.
const Device_flavour Flavour = {
    .resting_lines_set = false,
    .purge_after_open = false,
    .reopen_status_checked = false,
    .open_sets_current = true,
    .latency_ms = 1,
    // The bootloader answers with single bytes, and an event character does
    // not send a lone first byte early: it cannot help here.
    .sets_event_char = false,
    .event_char = 0,
};
