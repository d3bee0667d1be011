// What a received frame means: the version answer or received CAN records.
// Runs on the link worker's thread; the host's callbacks are called from
// there. No result: a wrong version stops the link itself (code 10).
#pragma once

#include "link_state.h"
#include "own_frames.h"

#include <cstdint>

namespace ravik::link {

// Identifier value for the host (RAVDLL_ID_* flags) from a record's SIDH, SIDL, EIDH, EIDL, DLC.
uint32_t Record_identifier(const uint8_t* record);

// Handles the `n` body bytes at `body` (byte 0 the type), received by the
// worker of `link` started as `generation`. A handle's link delivers its
// records as Ravdll_frame, marking those that return a frame noted in `own`.
void Handle_frame(
    Link_state& link, const uint8_t* body, int32_t n, uint32_t generation, Own_frames* own = nullptr);

// Microseconds since 1970-01-01 UTC, for the frames handed to a handle's host.
int64_t Host_time_us();

} // namespace ravik::link
