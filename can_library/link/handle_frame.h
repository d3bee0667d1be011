// What a received frame means: the version answer or received CAN records.
// Runs on the link worker's thread; the host's callbacks are called from
// there. No result: a wrong version stops the link itself (code 10).
#pragma once

#include "link_state.h"

#include <cstdint>

namespace ravik::link {

// Identifier value for the host (RAVDLL_ID_* flags) from a record's SIDH, SIDL, EIDH, EIDL, DLC.
uint32_t Record_identifier(const uint8_t* record);

// Handles the `n` body bytes at `body` (byte 0 the type), received by the
// worker of `link` started as `generation`.
void Handle_frame(Link_state& link, const uint8_t* body, int32_t n, uint32_t generation);

} // namespace ravik::link
