// RAVDLL loaded at run time, once per process; each device opens a link of
// its own on it, with itself as the link's context.
#pragma once

#include "ravdll_client.h"

#include <QtCore/QString>
#include <QtSerialBus/QCanBusFrame>

#include <cstdint>

namespace ravik::qtcanbus {

struct Ravdll_binding {
    bool loaded = false;
    QString error;                               // why loading failed
    ravik::ravdll_client::Ravdll_exports dll {}; // every export, once loaded
};

// Loads the library once (RAVDLL_LIBRARY names a path, else the one in the
// program's ../lib, else the platform name through the system's search).
// Call on any thread.
const Ravdll_binding& Ravdll();

QString Code_text(int32_t code);
// What a link call's status means, as a message.
QString Status_text(int32_t status);

// Frame <-> identifier value (RAVDLL_ID_EXTENDED, RAVDLL_ID_REMOTE).
uint32_t Identifier_value(const QCanBusFrame& frame);
QCanBusFrame Frame_from_record(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp);

} // namespace ravik::qtcanbus
