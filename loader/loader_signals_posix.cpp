/*
 * Turns a signal into an ordinary call of on_stop, made on a watcher thread because a handler may
 * do only async-signal-safe work. The handler records the exit status and writes one byte into a
 * pipe; the watcher, blocked reading that pipe, then makes the call. The destructor ends the
 * watcher through the same pipe with a different byte.
 */
#include "loader_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ravik::loader {

namespace {

constexpr int Caught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler may touch: the pipe's write end and the first status.
std::atomic<int> Wake_fd {-1};
std::atomic<int> First_status {0};

void On_signal(int signal)
{
    int none = 0;
    // A failed exchange loads the stored status into `none`: SIGINT followed by SIGTERM exits with
    // 130, not 143.
    if (!First_status.compare_exchange_strong(none, 128 + signal)) _exit(none); // the second one
    const int fd = Wake_fd.load();
    // write may change errno under the code the signal interrupted, so it is put back.
    const int saved = errno;
    const char byte = 's';
    if (fd >= 0) (void)!write(fd, &byte, 1);
    errno = saved;
}

} // namespace

struct Stop_signals::State {
    std::function<void(int)> on_stop;
    int pipe_fds[2] = {-1, -1};
    std::thread watcher;
    struct sigaction before[std::size(Caught)] = {};
    struct sigaction before_pipe = {};
    bool installed = false;

    void Watch()
    {
        for (;;) {
            char byte = 0;
            const ssize_t n = read(pipe_fds[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte != 's') return; // 'q': the object is going
            on_stop(First_status.load());
        }
    }
};

Stop_signals::Stop_signals(std::function<void(int status)> on_stop) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.on_stop = std::move(on_stop);
    if (pipe2(s.pipe_fds, O_CLOEXEC) != 0) return;
    First_status = 0;
    Wake_fd = s.pipe_fds[1];
    try {
        // Started before the handlers are set, so a failure here leaves the signal actions
        // untouched.
        s.watcher = std::thread([&s] { s.Watch(); });
    } catch (const std::system_error&) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = On_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : Caught) sigaddset(&action.sa_mask, signal); // one handler at a time
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(Caught); ++i) sigaction(Caught[i], &action, &s.before[i]);
    // A reader that went away makes writes fail, instead of ending the program mid-flash.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &s.before_pipe);
    s.installed = true;
}

Stop_signals::~Stop_signals()
{
    State& s = *state_;
    if (s.installed) {
        // Handlers go first, so that no new signal writes to the pipe while it is taken down.
        for (size_t i = 0; i < std::size(Caught); ++i) sigaction(Caught[i], &s.before[i], nullptr);
        sigaction(SIGPIPE, &s.before_pipe, nullptr);
    }
    if (s.watcher.joinable()) {
        const char byte = 'q';
        (void)!write(s.pipe_fds[1], &byte, 1);
        // Waits for a running on_stop, which therefore must not destroy this object itself.
        s.watcher.join();
    }
    Wake_fd = -1;
    for (const int fd : s.pipe_fds)
        if (fd >= 0) close(fd);
}

} // namespace ravik::loader
