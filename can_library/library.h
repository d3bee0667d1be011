// The CAN library's state: one instance per process, in one place.
#pragma once

#include "can_library/include/ravdll.h"
#include "can_library/link/queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct Library {
    std::atomic<bool> constructed {false}; // some Construct_Commdev succeeded; never cleared
    std::atomic<bool> running {false};     // the link is started; the worker loops while set
    std::atomic<bool> connected {false};   // the interface answered with the expected firmware
    // Bumped at every start, so a worker left over from an earlier start
    // never carries on beside the new one.
    std::atomic<uint32_t> generation {0};
    std::atomic<Ravdll_receive_callback> receive_callback {nullptr};
    std::atomic<Ravdll_error_callback> error_callback {nullptr};
    std::atomic<int32_t> device_count {0}; // as stored by the last Construct_Commdev

    Command_queue queue;
    // Built and written by the worker only; holds the frame in flight for repeats.
    uint8_t transmit_frame[Max_frame_size] = {};

    // Serialises Construct/Start/Stop among host threads and guards `worker`.
    std::mutex control;
    std::thread worker;

    // The worker sleeps here between polls; woken by a stop or a queued command.
    std::mutex wake_lock;
    std::condition_variable wake;
};

// Never destroyed: a link still running at exit must not meet a destroyed thread object.
extern Library& Lib;

// Calls the host's error callback, if any, on the calling thread.
void Report_error(int32_t code);

// Wakes the worker from its wait (stop, new command).
void Wake_worker();

// True while the link started as `generation` is the one running.
inline bool Link_running(uint32_t generation)
{
    return Lib.running.load() && Lib.generation.load() == generation;
}

// The stop sequence as run by the link worker itself (codes 5 and 10): no
// waiting for itself. True if this call stopped the link.
bool Stop_from_worker(uint32_t generation);
