#include "can_library/link/worker.h"

#include "can_library/link/frame.h"
#include "can_library/link/handle_frame.h"
#include "can_library/link/queue.h"
#include "device_access/device_access.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

namespace {

constexpr int32_t Repeats = 10;
constexpr int64_t Answer_wait_s = 2;
constexpr int64_t Quiet_wait_s = 30;

// Polling the driver's receive count: quickly while bytes flow, then at a
// rate that handles a byte within a millisecond of its arrival, and after a
// second of silence slowly enough that an idle link costs next to nothing
// (each wake-up costs the same whatever the link does). Queued commands and
// stops wake the worker at once in every mode.
constexpr auto Busy_poll = std::chrono::microseconds(200);
constexpr auto Idle_poll = std::chrono::microseconds(1000);
constexpr auto Quiet_poll = std::chrono::microseconds(4000);
constexpr int Busy_passes = 50;
constexpr int Quiet_passes = Busy_passes + 1000;
// The start-up wait only watches the clock and the stop.
constexpr auto Startup_poll = std::chrono::milliseconds(5);

int64_t Calendar_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<Seconds_clock> Clock {Calendar_seconds};

thread_local bool Worker_thread = false;

// Worker-local state, with the buffers only the worker uses.
struct Worker {
    Worker(Link_state& l, uint32_t g) : link(l), generation(g) { }

    Link_state& link;
    uint32_t generation = 0;
    bool awaiting = false;     // a frame is in flight
    uint8_t expected_type = 0; // its type
    int32_t retries_left = Repeats;
    int32_t frame_length = 0;       // its length in transmit_frame
    Frame_buffer transmit_frame {}; // the frame in flight, kept for repeats
    int64_t deadline = 0;
    Frame_decoder receiver; // holds the receive frame buffer
};

void Set_deadline(Worker& w, int64_t seconds) { w.deadline = Link_clock() + seconds; }

bool Deadline_passed(const Worker& w) { return Link_clock() >= w.deadline; }

// Writes the frame in flight to the link's device. A lost write shows as a
// missing acknowledgement, so its status is not examined.
void Write_frame(Worker& w)
{
    uint32_t written = 0;
    Device_write(w.link.device, w.transmit_frame.data(), static_cast<uint32_t>(w.frame_length), &written);
}

// Sends the next queued command if nothing is in flight. True if one went out.
bool Send_queued(Worker& w)
{
    if (w.awaiting) return false;
    Queued_message message;
    if (!Take_message(w.link.queue, message)) return false;
    w.frame_length =
        static_cast<int32_t>(Encode_frame(message.body, message.length, w.transmit_frame.data()));
    w.expected_type = message.body[0];
    Write_frame(w);
    Set_deadline(w, Answer_wait_s);
    w.retries_left = Repeats;
    w.awaiting = true;
    return true;
}

// Repeat, give up or keep alive when the deadline has passed. False when the link was given up.
bool Check_deadline(Worker& w)
{
    if (!Deadline_passed(w)) return true;
    if (w.awaiting && w.retries_left > 0) {
        Write_frame(w);
        Set_deadline(w, Answer_wait_s);
        --w.retries_left;
    } else if (w.awaiting) {
        if (Stop_from_worker(w.link, w.generation)) Report_error(w.link, RAVDLL_NO_ANSWER);
        return false;
    } else {
        std::memcpy(w.transmit_frame.data(), Keep_alive_frame, sizeof Keep_alive_frame);
        w.frame_length = sizeof Keep_alive_frame;
        w.expected_type = Type_keep_alive;
        w.retries_left = Repeats;
        w.awaiting = true;
        Write_frame(w);
        Set_deadline(w, Answer_wait_s);
    }
    return true;
}

// Assembles frames from the received bytes and handles each one. False once the link stopped.
bool Take_bytes(Worker& w, const uint8_t* bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t n = Decode_byte(w.receiver, bytes[i]);
        if (n < 0) continue;
        // The acknowledgement is booked before the frame's callbacks run, so
        // a host reacting to them finds the link's timing already moved on.
        // An empty body acknowledges nothing.
        if (w.awaiting && n > 0 && w.receiver.body[0] == w.expected_type) w.awaiting = false;
        if (!w.awaiting) Set_deadline(w, Quiet_wait_s);
        Handle_frame(w.link, w.receiver.body, n, w.generation);
        if (!Link_running(w.link, w.generation)) return false;
        Send_queued(w); // the next command goes out at once
    }
    return true;
}

// Sleeps until the next poll, a stop or (with nothing in flight) a queued command.
template<class Duration> void Wait(const Worker& w, Duration interval, bool wake_on_command)
{
    std::unique_lock lock(w.link.wake_lock);
    w.link.wake.wait_for(lock, interval, [&] {
        return !Link_running(w.link, w.generation) ||
            (wake_on_command && !w.awaiting && Queue_has_message(w.link.queue));
    });
}

} // namespace

void Link_set_clock(Seconds_clock clock) { Clock.store(clock ? clock : Calendar_seconds); }

int64_t Link_clock() { return Clock.load()(); }

bool On_worker_thread() { return Worker_thread; }

void Link_worker(Link_state& link, uint32_t generation, int64_t startup_deadline)
{
    Worker_thread = true;
    Worker w {link, generation};

    // Give the interface's firmware time to come up after the lines switched.
    w.deadline = startup_deadline;
    while (!Deadline_passed(w)) {
        if (!Link_running(link, generation)) return;
        Wait(w, Startup_poll, false);
    }
    Set_deadline(w, Answer_wait_s);

    uint8_t bytes[Receive_body_size];
    int idle_passes = 0;
    while (Link_running(link, generation)) {
        bool active = Send_queued(w);
        uint32_t available = 0;
        // Unplugged: nothing received.
        if (Device_queue_status(link.device, &available) != FT_OK) available = 0;
        if (!Check_deadline(w)) return;
        if (available > 0) {
            uint32_t got = 0;
            const uint32_t want = available < sizeof bytes ? available : sizeof bytes;
            if (Device_read_waiting(link.device, bytes, want, &got) != FT_OK || got > want) got = 0;
            if (!Take_bytes(w, bytes, got)) return;
            active = active || got > 0;
        }
        if (active) {
            idle_passes = 0;
            continue;
        }
        if (idle_passes < Quiet_passes) ++idle_passes;
        if (idle_passes < Busy_passes)
            Wait(w, Busy_poll, true);
        else if (idle_passes < Quiet_passes || w.awaiting)
            Wait(w, Idle_poll, true); // an answer is due: no slow polling
        else
            Wait(w, Quiet_poll, true);
    }
}
