#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <thread>

namespace ravik::tools {

void Watch_stop_signals(std::function<void()> on_stop)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stops, s);
    // Blocked here, and so in every thread started after: only the waiter below takes them.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops, on_stop = std::move(on_stop)] {
        for (;;) {
            int taken = 0;
            if (sigwait(&stops, &taken) == 0) on_stop();
        }
    }).detach();
}

} // namespace ravik::tools
