// The library layer's helpers behind the command exports. The library's one
// instance of its state lives in exports.cpp; nothing else reaches it.
//
// Failures are told to the host as the public codes of ravdll.h through its
// error callback, on the calling thread and outside the library's locks (so
// the callback may call the exports); the exports return truth values.
#pragma once

#include <cstdint>

namespace ravik::ravdll {

// True once some Construct_Commdev succeeded; otherwise reports RAVDLL_NOT_CONSTRUCTED.
bool Constructed_or_report();

// Queues a command for the link worker and wakes it. False when refused,
// with RAVDLL_TOO_LONG or RAVDLL_QUEUE_FULL reported.
bool Queue_command(uint8_t type, int32_t n, const uint8_t* payload);

// Binds the D2XX driver the first time it can be loaded; later calls keep
// that binding, which running links use. False while it cannot be loaded.
bool Bind_driver();

// True while the flat exports' link (exports.cpp), or a handle's link
// (handles.cpp), has interface `index` of the listing open.
bool Flat_link_holds(int32_t index);
bool Handle_link_holds(int32_t index);

} // namespace ravik::ravdll
