// RAVDLL loaded at run time, and the one link the library drives per
// process: which device gets its callbacks.
#pragma once

#include "ravdll_client.h"

#include <QtCore/QString>
#include <QtSerialBus/QCanBusFrame>

#include <cstdint>

namespace ravik::qtcanbus {

class RavikCanBackend;

struct Ravdll_binding {
    bool loaded = false;
    QString error;                               // why loading failed
    ravik::ravdll_client::Ravdll_exports dll {}; // every export, once loaded

    // The calls the plugin makes, under its own names.
    ravdll_bool construct() const { return dll.Construct_Commdev(); }
    int32_t device_count() const { return dll.Get_number_connected_device(); }
    void device_name(const char** name, int32_t index) const { dll.Get_name_device(name, index); }
    void start(int32_t index) const { dll.Start_Commdev(index); }
    void stop() const { dll.Stop_Commdev(); }
    ravdll_bool send(uint32_t identifier, const uint8_t* data, int32_t length) const
    {
        return dll.Send_CAN(identifier, data, length);
    }
    ravdll_bool select_line(uint32_t line) const { return dll.Select_line(line); }
    ravdll_bool set_line_status(uint32_t status) const { return dll.Set_line_status(status); }
    ravdll_bool set_bit_rate(int32_t rate) const { return dll.Set_BR(rate); }
};

// Loads the library once (RAVDLL_LIBRARY names a path, else the one in the
// program's ../lib, else the platform name through the system's search) and
// registers the callbacks. Call on any thread.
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

// Frame <-> identifier value (RAVDLL_ID_EXTENDED, RAVDLL_ID_REMOTE).
uint32_t Identifier_value(const QCanBusFrame& frame);
QCanBusFrame Frame_from_record(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp);

// Interface descriptions as the last construction listed them.
QString Device_description(int32_t index);

} // namespace ravik::qtcanbus
