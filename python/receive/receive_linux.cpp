// The receive hand-over on Linux: frames gathered under a mutex, a pipe that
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
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

struct Hand_over {
    std::mutex lock; // guards everything below
    std::vector<Ravik_received> frames;
    size_t first = 0;   // frames before it are taken
    int ready = -1;      // the descriptor the reader waits on: the pipe and the timer
    int pipe_read = -1;
    int pipe_write = -1;
    int gap_timer = -1;         // readable once a burst has ended (timerfd)
    bool tried = false;         // the descriptors are made once
    bool signalled = false;     // the pipe holds its byte
    bool interrupted = false;   // the byte stays until the next reset
    bool wake_on_frames = true; // waiting frames put the byte in
    std::chrono::steady_clock::duration gap {}; // 0: no timer for a burst's end
    bool timer_armed = false;
    std::chrono::steady_clock::time_point timer_due; // while armed
};

constexpr size_t Compact_after = 4096; // taken frames kept before the rest moves up

// Never destroyed: the link thread may deliver a frame while the process ends.
Hand_over& State = *new Hand_over;

bool Watch(int set, int fd)
{
    epoll_event watched {};
    watched.events = EPOLLIN;
    watched.data.fd = fd;
    return epoll_ctl(set, EPOLL_CTL_ADD, fd, &watched) == 0;
}

bool Make_descriptors()
{
    if (State.tried) return State.ready >= 0;
    State.tried = true;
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
void Arm_timer(std::chrono::steady_clock::time_point due)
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
void Disarm_timer()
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
void Keep_timer_ahead()
{
    if (State.gap.count() <= 0 || State.gap_timer < 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (State.timer_armed && State.timer_due - now >= State.gap) return;
    Arm_timer(now + State.gap + State.gap / 2);
}

// The pipe holds at most one byte: writes and reads never block or fill it.
void Signal()
{
    if (State.signalled || State.pipe_write < 0) return;
    State.signalled = true;
    const char byte = 1;
    (void)!write(State.pipe_write, &byte, 1);
}

void Unsignal()
{
    if (!State.signalled || State.interrupted) return;
    State.signalled = false;
    char byte;
    (void)!read(State.pipe_read, &byte, 1);
}

double Now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

extern "C" {

RAVIK_RECEIVE_API void RAVDLL_CALL Ravik_receive_frame(
    uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    Ravik_received frame {};
    frame.host_time = Now();
    frame.identifier = identifier;
    frame.timestamp = timestamp;
    if (data && length > 0 && length <= int32_t(sizeof frame.data)) {
        frame.length = length;
        std::memcpy(frame.data, data, size_t(length));
    }
    std::lock_guard guard(State.lock);
    State.frames.push_back(frame);
    if (State.wake_on_frames)
        Signal();
    else
        Keep_timer_ahead();
}

RAVIK_RECEIVE_API int32_t Ravik_receive_descriptor(void)
{
    std::lock_guard guard(State.lock);
    return Make_descriptors() ? State.ready : -1;
}

RAVIK_RECEIVE_API int32_t Ravik_receive_take(Ravik_received* out, int32_t capacity)
{
    if (!out || capacity <= 0) return 0;
    std::lock_guard guard(State.lock);
    const size_t n = std::min(State.frames.size() - State.first, size_t(capacity));
    if (n == 0) return 0;
    std::memcpy(out, State.frames.data() + State.first, n * sizeof(Ravik_received));
    State.first += n;
    if (State.first == State.frames.size()) {
        State.frames.clear();
        State.first = 0;
        Unsignal();
        Disarm_timer(); // nothing waits for the burst's end
    } else if (State.first >= Compact_after && 2 * State.first >= State.frames.size()) {
        // A reader that keeps up only in part: the taken frames' room is reused.
        State.frames.erase(State.frames.begin(), State.frames.begin() + ptrdiff_t(State.first));
        State.first = 0;
    }
    return int32_t(n);
}

RAVIK_RECEIVE_API void Ravik_receive_wake_on_frames(int32_t on)
{
    std::lock_guard guard(State.lock);
    State.wake_on_frames = on != 0;
    if (!State.wake_on_frames) {
        Unsignal();
    } else {
        Disarm_timer();
        if (State.first < State.frames.size()) Signal();
    }
}

RAVIK_RECEIVE_API void Ravik_receive_burst_gap(int32_t microseconds)
{
    std::lock_guard guard(State.lock);
    State.gap = std::chrono::microseconds(microseconds > 0 ? microseconds : 0);
    Disarm_timer(); // the next frame starts it anew
}

RAVIK_RECEIVE_API void Ravik_receive_interrupt(void)
{
    std::lock_guard guard(State.lock);
    Signal();
    State.interrupted = true;
}

RAVIK_RECEIVE_API void Ravik_receive_reset(void)
{
    std::lock_guard guard(State.lock);
    State.frames.clear();
    State.first = 0;
    State.interrupted = false;
    State.wake_on_frames = true;
    State.gap = {};
    Disarm_timer();
    Unsignal();
}

} // extern "C"
