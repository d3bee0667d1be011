// gateway_bench: the gateway's CPU per frame each way with the link
// saturated, on the simulated interface at 500000 baud. A SOCK_SEQPACKET
// socket pair stands in for the raw CAN socket (same 16-byte messages), so
// it runs on a kernel without SocketCAN; the kernel's own cost for a vcan
// is not in the figures.
//   to SocketCAN:   the interface receives more than the link carries
//                   (RAVIK_SIM_TRAFFIC); every frame is written to the socket.
//   from SocketCAN: a writer fills the socket as fast as it takes frames; the
//                   gateway queues them with Send_CAN as the queue makes room
//                   (an interface that does not return them).
// Each direction runs in a process of its own (the library's link is once
// per process): run without arguments for both.
#include "exit_codes.h"
#include "gateway.h"
#include "options.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace ravik::ravdll_client;
using namespace ravik::tools;
using namespace ravik::gateway;

namespace {

using namespace std::chrono_literals;

constexpr auto Window = 4s;

double Thread_cpu_s(pthread_t t)
{
    clockid_t c;
    timespec ts {};
    if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double Process_cpu_s()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int Run(bool to_socketcan)
{
    Ravdll_exports dll {};
    std::string problem;
    if (!Load_ravdll(nullptr, dll, problem)) {
        std::fprintf(stderr, "gateway_bench: %s\n", problem.c_str());
        return 1;
    }
    Gateway_options o;
    o.interface = "bench0";
    o.interface_echoes = to_socketcan; // the from-SocketCAN run has an interface without returns
    int pair[2], control[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || pipe2(control, O_CLOEXEC) != 0)
        return 1;
    std::FILE* quiet = std::fopen("/dev/null", "w");
    int rc = 0;
    std::thread gateway([&] { rc = Gateway_run(o, dll, Gateway_io {pair[0], control[0], quiet}, nullptr); });

    std::atomic<uint64_t> frames {0};
    std::atomic<bool> stop {false};
    std::thread peer([&] {
        Socketcan_frame f {};
        f.len = 8;
        if (to_socketcan) {
            while (recv(pair[1], &f, sizeof f, 0) == ssize_t(sizeof f)) frames.fetch_add(1);
        } else {
            for (uint32_t i = 0; !stop.load(); ++i) {
                f.can_id = i & 0x7FF;
                std::memcpy(f.data, &i, 4);
                if (send(pair[1], &f, sizeof f, 0) != ssize_t(sizeof f)) break;
                frames.fetch_add(1);
            }
        }
    });

    std::this_thread::sleep_for(4s); // connected and saturated
    const uint64_t n0 = frames.load();
    const double g0 = Thread_cpu_s(gateway.native_handle()), p0 = Process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(Window);
    const uint64_t n1 = frames.load();
    const double g1 = Thread_cpu_s(gateway.native_handle()), p1 = Process_cpu_s();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    stop.store(true);
    [[maybe_unused]] const ssize_t w = write(control[1], &Gateway_stop, 1);
    gateway.join();
    shutdown(pair[1], SHUT_RDWR);
    shutdown(pair[0], SHUT_RDWR);
    peer.join();
    const double per = n1 > n0 ? 1e6 / double(n1 - n0) : 0;
    std::printf("%-15s %6.0f frames/s   gateway thread %5.1f us/frame (%4.1f %% of a core)   "
                "whole process %5.1f us/frame\n",
        to_socketcan ? "to SocketCAN" : "from SocketCAN", double(n1 - n0) / elapsed, (g1 - g0) * per,
        100 * (g1 - g0) / elapsed, (p1 - p0) * per);
    return n1 > n0 && rc == 0 ? 0 : 1;
}

int Run_child(const char* self, const char* mode, const char* traffic)
{
    const pid_t child = fork();
    if (child == 0) {
        setenv("RAVIK_SIM_BAUD", "500000", 1);
        setenv("RAVIK_SIM_TRAFFIC", traffic, 1);
        setenv("RAVIK_SIM_LOOPBACK", std::strcmp(mode, "to") == 0 ? "1" : "0", 1);
        execl(self, self, mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr Option Option_table[] = {{"help", 'h', nullptr, "this text"}};
    const std::string usage =
        "usage: gateway_bench [to|from]   (without one: both, each in a process of its own)\n\n" +
        Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("gateway_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    const std::vector<std::string>& run = parsed.operands;
    if (run.size() == 1 && (run[0] == "to" || run[0] == "from")) return Run(run[0] == "to");
    if (!run.empty()) {
        std::fprintf(stderr, "gateway_bench: the one operand is to or from\n%s", usage.c_str());
        return Exit_usage;
    }
    std::printf("gateway_bench: the simulated interface at 500000 baud, link saturated\n");
    std::fflush(stdout);
    const int a = Run_child("/proc/self/exe", "to", "20000");
    const int b = Run_child("/proc/self/exe", "from", "0");
    return a || b;
}
