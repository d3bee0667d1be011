// The link worker: one thread per started link.
#pragma once

#include <cstdint>

// The worker's clock: whole seconds. The shipped library reads the calendar
// clock; tests install a faster one.
using Seconds_clock = int64_t (*)();
void Link_set_clock(Seconds_clock clock); // null restores the calendar clock
int64_t Link_clock();

// Seconds the interface's firmware gets after the lines were switched at a start.
constexpr int64_t Startup_wait_s = 2;

// The thread body for the link started as `generation`; its first frame
// goes out once the clock reaches `startup_deadline`.
void Link_worker(uint32_t generation, int64_t startup_deadline);

// True on the thread of a link worker.
bool On_worker_thread();
