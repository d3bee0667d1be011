// The requests to end a program that has the interface open: on POSIX
// SIGHUP (its terminal closed, ssh dropped), SIGINT, SIGTERM and SIGQUIT; on
// Windows Ctrl-C, Ctrl-Break and its console closing. Each ends the program
// through its stop path, so that the link is stopped, the lines cleared and
// the device closed. SIGPIPE is ignored (a reader that went away shows as
// EPIPE from the write), and so is SIGXFSZ (a file past its size limit shows
// as EFBIG): both are write errors the program reports.
#pragma once

#include <functional>

namespace ravik::tools {

// Calls `on_stop` on a thread of its own at each request; it must only set
// flags and wake waits. Called before any other thread starts, so that every
// thread the program and its libraries start leaves the signals to it.
void Watch_stop_signals(std::function<void()> on_stop);

} // namespace ravik::tools
