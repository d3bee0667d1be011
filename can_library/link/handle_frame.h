// What a received frame means: the version answer or received CAN records.
#pragma once

#include <cstdint>

constexpr uint16_t Expected_firmware = 0x0105;

// Identifier value for the host from a record's SIDH, SIDL, EIDH, EIDL, DLC.
uint32_t Record_identifier(const uint8_t* record);

// Handles the `n` body bytes at `body` (byte 0 the type), received by the
// worker of link `generation`. Callbacks run on the calling thread.
void Handle_frame(const uint8_t* body, int32_t n, uint32_t generation);
