// wake_bench: what this machine charges a thread for one wake-up, the yardstick
// for the other benchmarks' CPU figures. A thread waits on a condition
// variable that another signals at a fixed spacing, as the driver's event
// wakes the link's thread for each packet and a timer wakes a gathering
// reader; it does nothing else. The CPU per wake-up is the scheduler's and
// the machine's own: the link's and the reader's CPU per frame are mostly
// their wake-ups per frame times this. Linux only (the thread CPU clock).
#include "exit_codes.h"
#include "options.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

using namespace ravik::tools;

namespace {

double Thread_cpu_us()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// The waiting thread's CPU per wake-up, signalled `count` times `spacing` apart.
double Cpu_per_wakeup_us(std::chrono::microseconds spacing, int count)
{
    std::mutex lock;
    std::condition_variable changed;
    int signals = 0; // guarded by lock
    bool done = false;
    double cpu = 0;
    int wakeups = 0;
    std::thread waiter([&] {
        const double start = Thread_cpu_us();
        std::unique_lock<std::mutex> guard(lock);
        int seen = 0;
        while (!done) {
            changed.wait(guard, [&] { return signals != seen || done; });
            seen = signals;
            ++wakeups;
        }
        cpu = Thread_cpu_us() - start;
    });
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(spacing);
        {
            std::lock_guard<std::mutex> guard(lock);
            ++signals;
        }
        changed.notify_one();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    changed.notify_one();
    waiter.join();
    return wakeups > 0 ? cpu / wakeups : 0;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr Option Option_table[] = {{"help", 'h', nullptr, "this text"}};
    const std::string usage = "usage: wake_bench\n\n" + Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("wake_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    if (!parsed.operands.empty()) {
        std::fprintf(stderr, "wake_bench: takes no operands\n%s", usage.c_str());
        return Exit_usage;
    }
    std::printf("CPU of one wake-up of a thread that waits on a condition variable and does nothing,\n"
                "by the time it slept (the link's thread sleeps about 0.4 ms between packets at\n"
                "2500 frames/s, a gathering python-can reader 5 ms):\n");
    for (const int spacing_us : {100, 400, 1000, 5000}) {
        const int count = spacing_us >= 5000 ? 600 : 3000;
        std::printf("  %5.1f ms apart: %5.1f us\n", spacing_us / 1000.0,
            Cpu_per_wakeup_us(std::chrono::microseconds(spacing_us), count));
        std::fflush(stdout);
    }
    return 0;
}
