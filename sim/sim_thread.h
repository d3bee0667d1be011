// The platform calls of the simulated driver's notifier thread.
#pragma once

#include <cstdint>
#include <thread>

namespace ravik::sim {

// Called first on the notifier's thread: names it ravik-sim, so that
// benchmarks and tools can tell the modelled chip's CPU from the host's, and
// wakes it at its deadlines without the system's default timer slack, as the
// chip hands its packets over at their time.
void Notifier_thread_setup();

// CPU time the calling thread has used, in ns.
uint64_t Thread_cpu_ns();
// CPU time a running thread has used, in ns (0 if the system cannot tell).
uint64_t Thread_cpu_ns(std::thread& thread);

} // namespace ravik::sim
