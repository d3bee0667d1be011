// RAVDLL loaded at run time, and the one link the library drives per
// process: which device gets its callbacks.
#pragma once

#include "can_library/include/ravdll.h"

#include <QtCore/QString>
#include <QtSerialBus/QCanBusFrame>

#include <cstdint>

class RavikCanBackend;

struct Ravdll_binding {
    bool loaded = false;
    QString error; // why loading failed
    decltype(&Construct_Commdev) construct = nullptr;
    decltype(&Register_resive_event) register_receive = nullptr;
    decltype(&Register_error_event) register_error = nullptr;
    decltype(&Get_number_connected_device) device_count = nullptr;
    decltype(&Get_name_device) device_name = nullptr;
    decltype(&Start_Commdev) start = nullptr;
    decltype(&Stop_Commdev) stop = nullptr;
    decltype(&Send_CAN) send = nullptr;
    decltype(&Select_line) select_line = nullptr;
    decltype(&Set_line_status) set_line_status = nullptr;
    decltype(&Set_BR) set_bit_rate = nullptr;
};

// Loads the library once (RAVDLL_LIBRARY names a path, else the platform
// name) and registers the callbacks. Call on any thread.
const Ravdll_binding& Ravdll();

// The device that receives the callbacks: set by open(), cleared by close().
// Returns false when another device holds the link.
bool Claim_link(RavikCanBackend* device);
void Release_link(RavikCanBackend* device);
// True when a device other than `device` (any device, for null) holds the link.
bool Link_claimed_by_other(const RavikCanBackend* device);

// The last code reported on the calling thread (codes 1, 2, 3, 4, 6, 7, 9
// are reported there before the export returns); -1 clears it.
int32_t Last_code();
void Clear_last_code();

QString Code_text(int32_t code);

// Frame <-> identifier value (bit 31 extended, bit 30 remote).
uint32_t Identifier_value(const QCanBusFrame& frame);
QCanBusFrame Frame_from_record(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp);

// Interface descriptions as the last construction listed them.
QString Device_description(int32_t index);
