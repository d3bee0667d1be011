// What a running link shares with the host's threads: its device, the flags,
// the host's callbacks, the command queue and the worker's wake-up (the device's event). The
// library owns the one instance and hands it to the link's functions.
//
// Results in the link layer are truth values and lengths. The link reports
// to the host only what its own thread finds (codes 0, 5 and 10), through
// Report_error on that thread; refusals of host calls are the library's to report.
#pragma once

#include "ravdll.h"
#include "queue.h"
#include "device_access.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ravik::link {

// The host of a link opened through a handle: its callbacks and their
// context, fixed at the open. The flat exports' link has none and calls the
// two registered callbacks instead.
struct Link_host {
    Ravdll_callbacks callbacks {};
    void* context = nullptr;
};

struct Link_state {
    ravik::device_access::Device device; // opened by the start, closed by the stop
    std::atomic<bool> running {false};   // the link is started; the worker loops while set
    std::atomic<bool> connected {false}; // the interface answered with the expected firmware
    // Bumped at every start, so a worker left over from an earlier start
    // never carries on beside the new one.
    std::atomic<uint32_t> generation {0};
    std::atomic<Ravdll_receive_callback> receive_callback {nullptr};
    std::atomic<Ravdll_error_callback> error_callback {nullptr};
    const Link_host* host = nullptr; // set before the link starts, for a handle's link

    Command_queue queue;

    // Transmit commands the interface acknowledged since the start, in
    // queue order: what a host waiting for its frames to go out waits on.
    std::mutex sent_lock;
    std::condition_variable sent_changed; // a confirmation, or the link stopped
    uint32_t confirmed = 0;               // under sent_lock
};

// Wakes the hosts waiting on sent_changed.
void Sent_changed(Link_state& link);

// Calls the host's error callback, if any, on the calling thread.
void Report_error(const Link_state& link, int32_t code);

// Wakes the worker from its wait (stop, new command).
void Wake_worker(Link_state& link);

// True while the link started as `generation` is the one running.
inline bool Link_running(const Link_state& link, uint32_t generation)
{
    return link.running.load() && link.generation.load() == generation;
}

// Purges, clears the lines and closes the link's device; connected stays
// set when the line reset fails (the device then stays open), unless the
// device is `gone` (unplugged): its handle is closed all the same.
void Close_link(Link_state& link, bool gone = false);

// The stop sequence as run by the link's own thread (codes 5 and 10, or a
// callback's Stop_Commdev): no waiting for itself. True if this call stopped the link.
bool Stop_from_worker(Link_state& link, uint32_t generation, bool gone = false);

} // namespace ravik::link
