// The receive hand-over on Linux, one per bus: frames gathered under a mutex, a pipe that
// holds one byte while frames wait (or after an interruption) to wake the
// reader's poll(); while the reader takes frames at its own pace, frames
// leave the pipe alone and keep a timer for the end of their burst running
// instead. The reader waits on one descriptor for both: an epoll set.
#include "receive.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

struct Ravik_hand_over {
    std::mutex lock; // guards everything below
    std::vector<Ravik_received> frames;
    size_t first = 0;   // frames before it are taken
    int ready = -1;      // the descriptor the reader waits on: the pipe and the timer
    int pipe_read = -1;
    int pipe_write = -1;
    int gap_timer = -1;         // readable once a burst has ended (timerfd)
    bool signalled = false;     // the pipe holds its byte
    bool interrupted = false;   // the byte stays until the next reset
    bool wake_on_frames = true; // waiting frames put the byte in
    std::chrono::steady_clock::duration gap {}; // 0: no timer for a burst's end
    bool timer_armed = false;
    std::chrono::steady_clock::time_point timer_due; // while armed
    bool own_frames = false; // confirmed frames are handed over as the bus's own
};

namespace {

using Hand_over = Ravik_hand_over;

constexpr size_t Compact_after = 4096; // taken frames kept before the rest moves up

bool Watch(int set, int fd)
{
    epoll_event watched {};
    watched.events = EPOLLIN;
    watched.data.fd = fd;
    return epoll_ctl(set, EPOLL_CTL_ADD, fd, &watched) == 0;
}

bool Make_descriptors(Hand_over& State)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (timer < 0 || set < 0 || !Watch(set, ends[0]) || !Watch(set, timer)) {
        for (int fd : {ends[0], ends[1], timer, set})
            if (fd >= 0) close(fd);
        return false;
    }
    State.pipe_read = ends[0];
    State.pipe_write = ends[1];
    State.gap_timer = timer;
    State.ready = set;
    return true;
}

// The timer runs to `due` (steady_clock and CLOCK_MONOTONIC are one clock on Linux).
void Arm_timer(Hand_over& State, std::chrono::steady_clock::time_point due)
{
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(due.time_since_epoch()).count();
    itimerspec when {};
    when.it_value.tv_sec = time_t(since_epoch / 1000000000);
    when.it_value.tv_nsec = long(since_epoch % 1000000000);
    if (timerfd_settime(State.gap_timer, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return;
    State.timer_armed = true;
    State.timer_due = due;
}

// Stopped, and no longer readable if it had run out.
void Disarm_timer(Hand_over& State)
{
    if (!State.timer_armed) return;
    const itimerspec stop {};
    timerfd_settime(State.gap_timer, 0, &stop, nullptr);
    State.timer_armed = false;
}

// A frame came while frames do not wake the reader: the timer runs out
// between one and one and a half gaps after the last such frame. It is moved
// only when under one gap is left, so that a stream moves it once per half
// gap, not for every frame.
void Keep_timer_ahead(Hand_over& State)
{
    if (State.gap.count() <= 0 || State.gap_timer < 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (State.timer_armed && State.timer_due - now >= State.gap) return;
    Arm_timer(State, now + State.gap + State.gap / 2);
}

// The pipe holds at most one byte: writes and reads never block or fill it.
void Signal(Hand_over& State)
{
    if (State.signalled || State.pipe_write < 0) return;
    State.signalled = true;
    const char byte = 1;
    (void)!write(State.pipe_write, &byte, 1);
}

void Unsignal(Hand_over& State)
{
    if (!State.signalled || State.interrupted) return;
    State.signalled = false;
    char byte;
    (void)!read(State.pipe_read, &byte, 1);
}

void Hand_over_frame(Hand_over& State, const Ravdll_frame& frame, uint32_t flags)
{
    Ravik_received out {};
    out.host_time = double(frame.host_time_us) / 1e6;
    out.identifier = frame.identifier;
    out.timestamp = frame.timestamp;
    if (frame.length > 0 && frame.length <= int32_t(sizeof out.data)) {
        out.length = frame.length;
        std::memcpy(out.data, frame.data, size_t(frame.length));
    }
    out.flags = flags;
    std::lock_guard guard(State.lock);
    State.frames.push_back(out);
    if (State.wake_on_frames)
        Signal(State);
    else
        Keep_timer_ahead(State);
}

void Close_descriptors(Hand_over& State)
{
    for (int fd : {State.pipe_read, State.pipe_write, State.gap_timer, State.ready})
        if (fd >= 0) close(fd);
}

} // namespace

extern "C" {

RAVIK_RECEIVE_API Ravik_hand_over* Ravik_receive_open(int32_t own_frames)
{
    auto* hand_over = new (std::nothrow) Hand_over;
    if (!hand_over) return nullptr;
    if (!Make_descriptors(*hand_over)) {
        delete hand_over;
        return nullptr;
    }
    hand_over->own_frames = own_frames != 0;
    return hand_over;
}

RAVIK_RECEIVE_API void Ravik_receive_close(Ravik_hand_over* hand_over)
{
    if (!hand_over) return;
    Close_descriptors(*hand_over);
    delete hand_over;
}

// The interface's returns of the link's own frames are left out: the bus's own
// frames come from their confirmations, when asked for.
RAVIK_RECEIVE_API void RAVDLL_CALL Ravik_receive_received(void* context, const Ravdll_frame* frame)
{
    if (!context || !frame || (frame->flags & RAVDLL_FRAME_OWN)) return;
    Hand_over_frame(*static_cast<Hand_over*>(context), *frame, 0);
}

RAVIK_RECEIVE_API void RAVDLL_CALL Ravik_receive_confirmed(void* context, const Ravdll_frame* frame)
{
    if (!context || !frame) return;
    auto& State = *static_cast<Hand_over*>(context);
    if (State.own_frames) Hand_over_frame(State, *frame, RAVIK_RECEIVED_OWN);
}

RAVIK_RECEIVE_API int32_t Ravik_receive_descriptor(Ravik_hand_over* hand_over)
{
    return hand_over ? hand_over->ready : -1;
}

RAVIK_RECEIVE_API int32_t Ravik_receive_take(Ravik_hand_over* hand_over, Ravik_received* out, int32_t capacity)
{
    if (!hand_over || !out || capacity <= 0) return 0;
    Hand_over& State = *hand_over;
    std::lock_guard guard(State.lock);
    const size_t n = std::min(State.frames.size() - State.first, size_t(capacity));
    if (n == 0) return 0;
    std::memcpy(out, State.frames.data() + State.first, n * sizeof(Ravik_received));
    State.first += n;
    if (State.first == State.frames.size()) {
        State.frames.clear();
        State.first = 0;
        Unsignal(State);
        Disarm_timer(State); // nothing waits for the burst's end
    } else if (State.first >= Compact_after && 2 * State.first >= State.frames.size()) {
        // A reader that keeps up only in part: the taken frames' room is reused.
        State.frames.erase(State.frames.begin(), State.frames.begin() + ptrdiff_t(State.first));
        State.first = 0;
    }
    return int32_t(n);
}

RAVIK_RECEIVE_API void Ravik_receive_wake_on_frames(Ravik_hand_over* hand_over, int32_t on)
{
    if (!hand_over) return;
    Hand_over& State = *hand_over;
    std::lock_guard guard(State.lock);
    State.wake_on_frames = on != 0;
    if (!State.wake_on_frames) {
        Unsignal(State);
    } else {
        Disarm_timer(State);
        if (State.first < State.frames.size()) Signal(State);
    }
}

RAVIK_RECEIVE_API void Ravik_receive_burst_gap(Ravik_hand_over* hand_over, int32_t microseconds)
{
    if (!hand_over) return;
    Hand_over& State = *hand_over;
    std::lock_guard guard(State.lock);
    State.gap = std::chrono::microseconds(microseconds > 0 ? microseconds : 0);
    Disarm_timer(State); // the next frame starts it anew
}

RAVIK_RECEIVE_API void Ravik_receive_interrupt(Ravik_hand_over* hand_over)
{
    if (!hand_over) return;
    Hand_over& State = *hand_over;
    std::lock_guard guard(State.lock);
    Signal(State);
    State.interrupted = true;
}

} // extern "C"
