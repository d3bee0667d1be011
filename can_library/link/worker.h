// The link worker: one thread per started link, the only user of the device
// and the only consumer of the command queue while the link runs. It ends
// when the link stops; what it finds on the way (codes 0, 5, 10) goes to the
// host's error callback from its own thread, so the thread body has no result.
#pragma once

#include "link_state.h"

#include <cstdint>

namespace ravik::link {

// The worker's clock: whole seconds. The shipped library reads the calendar
// clock; tests install a faster one.
using Seconds_clock = int64_t (*)();
void Link_set_clock(Seconds_clock clock); // null restores the calendar clock
int64_t Link_clock();

// Seconds the interface's firmware gets after the lines were switched at a start.
constexpr int64_t Startup_wait_s = 2;

// The thread body for the link of `link` started as `generation`; its first
// frame goes out once the clock reaches `startup_deadline`.
void Link_worker(Link_state& link, uint32_t generation, int64_t startup_deadline);

// True on the thread of a link worker.
bool On_worker_thread();
// The link whose worker runs on this thread, or null.
const Link_state* Current_worker_link();

} // namespace ravik::link
