// The requests to stop that a program gets from outside, caught while a
// Stop_signals lives: on POSIX SIGINT, SIGTERM, SIGHUP and SIGQUIT; on
// Windows the console's Ctrl-C, Ctrl-Break, close, logoff and shutdown.
// The first one calls `on_stop` with the exit status it stands for, on a
// thread of the object's own (never in a signal handler); a second one ends
// the process at once with that status, for a stop that does not end.
//
// Statuses: 128 + the signal (130 SIGINT, 143 SIGTERM, 129 SIGHUP, 131
// SIGQUIT); Windows: 130 Ctrl-C and Ctrl-Break, 129 the console closed,
// 143 logoff and shutdown. There, after a close, logoff or shutdown the
// system ends the process once the handler returns, so the handler waits:
// the program has until its end (at most the system's few seconds) to stop.
// On POSIX SIGPIPE is ignored meanwhile: a reader that went away makes
// writes fail rather than ending the program.
//
// Errors: none reported; where a handler cannot be set the signal keeps its
// default action. One object per process.
#pragma once

#include <functional>
#include <memory>

namespace ravik::loader {

class Stop_signals {
public:
    explicit Stop_signals(std::function<void(int status)> on_stop);
    // The default actions back; a call of on_stop under way has returned.
    ~Stop_signals();
    Stop_signals(const Stop_signals&) = delete;
    Stop_signals& operator=(const Stop_signals&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace ravik::loader
