#include "worker.h"

#include "frame.h"
#include "handle_frame.h"
#include "own_frames.h"
#include "queue.h"
#include "device_access.h"
#include "timed_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

namespace ravik::link {

using namespace ravik::device_access;

namespace {

constexpr int32_t Repeats = 10;
constexpr int64_t Answer_wait_s = 2;
constexpr int64_t Quiet_wait_s = 30;

using namespace std::chrono_literals;

// The worker sleeps on its device: the driver's event for received bytes
// and status changes wakes it, so do a stop and a queued command, and the
// next deadline (repeat, keep-alive) ends the sleep.
//
// A driver without event notification is polled instead: quickly while
// bytes flow, then at a rate that handles a byte within a millisecond of
// its arrival, and after a second of silence slowly enough that an idle
// link costs next to nothing.
constexpr auto Busy_poll = 200us;
constexpr auto Idle_poll = 1000us;
constexpr auto Quiet_poll = 4000us;
constexpr int Busy_passes = 50;
constexpr int Quiet_passes = Busy_passes + 1000;
// A clock installed by tests moves on its own: it is looked at this often.
constexpr auto Test_clock_poll = 5ms;
// The calendar time may be set meanwhile: a deadline is looked at again at least this often.
constexpr auto Longest_sleep = 1s;
// A frame written more than once (repeated after its answer was late) may be
// answered once per write. After its first answer the next command waits
// this long for the others, which come within a round trip of the last
// write: taken for the next command's answer, they would acknowledge (and
// confirm) a frame the interface has not answered yet.
constexpr auto Late_answer_wait = 100ms;

int64_t Calendar_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<Seconds_clock> Clock {Calendar_seconds};

// In the static TLS block where there is one: the library is loaded at run
// time, and ThreadSanitizer's interceptor of dynamic TLS lookups can map a
// bogus range and end the program.
#if defined(__ELF__)
#define RAVDLL_STATIC_TLS __attribute__((tls_model("initial-exec")))
#else
#define RAVDLL_STATIC_TLS
#endif
thread_local const Link_state* Worker_link RAVDLL_STATIC_TLS = nullptr;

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
    bool gone = false;      // a driver call said the device is gone
    Frame_decoder receiver; // holds the receive frame buffer
    int32_t writes = 0;     // of the frame in flight
    // Answers still expected from earlier writes of the frame last answered,
    // and until when the next command waits for them.
    int32_t late_answers = 0;
    uint8_t late_type = 0;
    Wait_clock::time_point late_until {};
    // The transmit command in flight (when expected_type is Type_transmit),
    // numbered as the queue numbered it.
    Sent_frame transmit {};
    uint32_t transmits_taken = 0;
    Own_frames own; // a handle's link: its frames written and not yet returned
};

void Set_deadline(Worker& w, int64_t seconds) { w.deadline = Link_clock() + seconds; }

bool Deadline_passed(const Worker& w) { return Link_clock() >= w.deadline; }

// When the worker's clock reaches its deadline, on the steady clock.
Wait_clock::time_point Deadline_time(const Worker& w)
{
    const auto now = Wait_clock::now();
    if (Clock.load() != Calendar_seconds)
        return w.late_answers > 0 ? std::min(now + Test_clock_poll, w.late_until) : now + Test_clock_poll;
    using namespace std::chrono;
    // time() turns to the deadline at this instant; a millisecond more keeps a wake-up from coming early.
    const auto left = system_clock::from_time_t(static_cast<time_t>(w.deadline)) - system_clock::now() + 1ms;
    const auto at = now +
        std::clamp<Wait_clock::duration>(duration_cast<Wait_clock::duration>(left), 0s, Longest_sleep);
    return w.late_answers > 0 ? std::min(at, w.late_until) : at;
}

// Writes the frame in flight to the link's device. A lost write shows as a
// missing acknowledgement; only a device that is gone is acted on.
void Write_frame(Worker& w)
{
    uint32_t written = 0;
    const FT_STATUS status =
        Device_write(w.link.device, w.transmit_frame.data(), static_cast<uint32_t>(w.frame_length), &written);
    if (Device_gone(status)) w.gone = true;
}

// The link ends at once when its device is gone (unplugged, port hung up): code 5.
bool Give_up(Worker& w)
{
    if (Stop_from_worker(w.link, w.generation, w.gone)) Report_error(w.link, RAVDLL_NO_ANSWER);
    return false;
}

// The transmit command in `message` as the host gave it, numbered.
void Take_transmit(Worker& w, const Queued_message& message)
{
    Sent_frame& f = w.transmit;
    f = Sent_frame {};
    if (message.length >= 5) {
        const uint8_t* id = message.body + 1;
        f.identifier = id[0] | id[1] << 8 | id[2] << 16 | static_cast<uint32_t>(id[3]) << 24;
        f.length = std::min<int32_t>(static_cast<int32_t>(message.length) - 5, Max_data_length);
        std::memcpy(f.data, message.body + 5, static_cast<size_t>(f.length));
    }
    f.sequence = ++w.transmits_taken;
    f.written = Own_clock::now();
    if (w.link.host) Own_written(w.own, f);
}

// The interface answered the transmit command in flight: the host hears of
// it, and only then does a host waiting for its frames find it counted.
void Confirm(Worker& w)
{
    Link_state& link = w.link;
    if (link.host && link.host->callbacks.confirmed && Link_running(link, w.generation)) {
        Ravdll_frame frame {};
        frame.identifier = w.transmit.identifier;
        frame.length = w.transmit.length;
        std::memcpy(frame.data, w.transmit.data, sizeof frame.data);
        frame.sequence = w.transmit.sequence;
        frame.host_time_us = Host_time_us();
        link.host->callbacks.confirmed(link.host->context, &frame);
    }
    {
        std::lock_guard guard(link.sent_lock);
        ++link.confirmed;
    }
    link.sent_changed.notify_all();
}

// Sends the next queued command if nothing is in flight. True if one went out.
bool Send_queued(Worker& w)
{
    if (w.awaiting) return false;
    if (w.late_answers > 0) {
        if (Wait_clock::now() < w.late_until) return false;
        w.late_answers = 0; // they are not coming
    }
    Queued_message message;
    if (!Take_message(w.link.queue, message)) return false;
    w.frame_length =
        static_cast<int32_t>(Encode_frame(message.body, message.length, w.transmit_frame.data()));
    w.expected_type = message.body[0];
    if (w.expected_type == Type_transmit) Take_transmit(w, message);
    w.writes = 1;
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
        ++w.writes;
        Set_deadline(w, Answer_wait_s);
        --w.retries_left;
    } else if (w.awaiting) {
        return Give_up(w);
    } else {
        std::memcpy(w.transmit_frame.data(), Keep_alive_frame, sizeof Keep_alive_frame);
        w.frame_length = sizeof Keep_alive_frame;
        w.expected_type = Type_keep_alive;
        w.retries_left = Repeats;
        w.awaiting = true;
        w.writes = 1;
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
        const int32_t type = n > 0 ? w.receiver.body[0] : -1;
        const bool answered = w.awaiting && type == w.expected_type;
        if (answered) {
            w.awaiting = false;
            if (w.writes > 1) {
                w.late_answers = w.writes - 1;
                w.late_type = w.expected_type;
                w.late_until = Wait_clock::now() + Late_answer_wait;
            }
        } else if (!w.awaiting && w.late_answers > 0 && type == w.late_type) {
            --w.late_answers; // an earlier write's answer: it acknowledges nothing more
        }
        if (!w.awaiting) Set_deadline(w, Quiet_wait_s);
        if (answered && w.expected_type == Type_transmit) Confirm(w);
        Handle_frame(w.link, w.receiver.body, n, w.generation, w.link.host ? &w.own : nullptr);
        if (!Link_running(w.link, w.generation)) return false;
        Send_queued(w); // the next command goes out at once
    }
    return true;
}

// Sleeps until the device's event, a stop, a queued command or the
// deadline; at most `poll` when the driver does not notify.
void Wait(Worker& w, Wait_clock::duration poll) { Device_wait(w.link.device, Deadline_time(w), poll); }

} // namespace

void Link_set_clock(Seconds_clock clock) { Clock.store(clock ? clock : Calendar_seconds); }

int64_t Link_clock() { return Clock.load()(); }

bool On_worker_thread() { return Worker_link != nullptr; }

const Link_state* Current_worker_link() { return Worker_link; }

void Link_worker(Link_state& link, uint32_t generation, int64_t startup_deadline)
{
    Worker_link = &link;
    const Fine_timer fine_timer; // a driver without events is polled: 1 ms timer steps while the link runs
    Worker w {link, generation};
    w.receiver.before_first_start = true; // the interface may be sending a frame as the link starts
    {
        std::lock_guard guard(link.sent_lock);
        link.confirmed = 0;
    }

    // Give the interface's firmware time to come up after the lines switched.
    // Its bytes wait in the driver meanwhile; an unplug ends the link.
    w.deadline = startup_deadline;
    while (!Deadline_passed(w)) {
        if (!Link_running(link, generation)) return;
        uint32_t available = 0;
        if (Device_gone(Device_queue_status(link.device, &available))) {
            w.gone = true;
            Give_up(w);
            return;
        }
        Wait(w, Test_clock_poll);
    }
    Set_deadline(w, Answer_wait_s);

    uint8_t bytes[Receive_body_size];
    int idle_passes = 0;
    while (Link_running(link, generation)) {
        bool active = Send_queued(w);
        uint32_t available = 0;
        if (Device_gone(Device_queue_status(link.device, &available))) w.gone = true;
        if (w.gone) {
            Give_up(w);
            return;
        }
        if (!Check_deadline(w)) return;
        if (available > 0) {
            uint32_t got = 0;
            const uint32_t want = available < sizeof bytes ? available : sizeof bytes;
            const FT_STATUS status = Device_read_waiting(link.device, bytes, want, &got);
            if (Device_gone(status)) w.gone = true;
            if (status != FT_OK || got > want) got = 0;
            if (!Take_bytes(w, bytes, got)) return;
            active = active || got > 0;
        }
        if (active || w.gone) {
            idle_passes = 0;
            continue;
        }
        if (Device_notifies(link.device)) {
            Wait(w, Longest_sleep);
            continue;
        }
        if (idle_passes < Quiet_passes) ++idle_passes;
        if (idle_passes < Busy_passes)
            Wait(w, Busy_poll);
        else if (idle_passes < Quiet_passes || w.awaiting)
            Wait(w, Idle_poll); // an answer is due: no slow polling
        else
            Wait(w, Quiet_poll);
    }
}

} // namespace ravik::link
