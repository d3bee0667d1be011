// The receive hand-over on POSIX: frames gathered under a mutex, a pipe that
// holds one byte while frames wait (or after an interruption) to wake the
// reader's poll(); while the reader takes frames at its own pace, frames
// leave the pipe alone.
#include "receive.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Hand_over {
    std::mutex lock; // guards everything below
    std::vector<Ravik_received> frames;
    size_t first = 0;   // frames before it are taken
    int pipe_read = -1; // the descriptor the reader waits on
    int pipe_write = -1;
    bool tried_pipe = false;    // the pipe is made once
    bool signalled = false;     // the pipe holds its byte
    bool interrupted = false;   // the byte stays until the next reset
    bool wake_on_frames = true; // waiting frames put the byte in
};

constexpr size_t Compact_after = 4096; // taken frames kept before the rest moves up

// Never destroyed: the link thread may deliver a frame while the process ends.
Hand_over& State = *new Hand_over;

bool Make_pipe()
{
    if (State.tried_pipe) return State.pipe_read >= 0;
    State.tried_pipe = true;
    int ends[2];
    if (pipe(ends) != 0) return false;
    for (int end : ends) {
        if (fcntl(end, F_SETFD, FD_CLOEXEC) != 0 || fcntl(end, F_SETFL, O_NONBLOCK) != 0) {
            close(ends[0]);
            close(ends[1]);
            return false;
        }
    }
    State.pipe_read = ends[0];
    State.pipe_write = ends[1];
    return true;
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
    if (State.wake_on_frames) Signal();
}

RAVIK_RECEIVE_API int32_t Ravik_receive_descriptor(void)
{
    std::lock_guard guard(State.lock);
    return Make_pipe() ? State.pipe_read : -1;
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
    if (!State.wake_on_frames)
        Unsignal();
    else if (State.first < State.frames.size())
        Signal();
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
    Unsignal();
}

} // extern "C"
