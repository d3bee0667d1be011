// can_bench: RAVDLL's cost and speed on the simulated interface, as figures
// of one run. Loads the library by name like ravik-can; reaches the
// simulated driver's control calls through the already loaded libftd2xx.so.
//
//   can_bench [--quick] [--rate R] [--library PATH]
//
// All at RAVIK_SIM_BAUD=500000 with the chip's power-on latency timer of
// 16 ms (RAVIK_SIM_LATENCY=16), which the library lowers to 1 ms at open.
// 1. idle started link: CPU over 10 s (target <= 0.2 % of a core, <= 5
//    wake-ups/s)
// 2. RAVIK_SIM_TRAFFIC=R records/s: delivered / sent from the sequence
//    numbers (target 100 %), CPU per second, and the time from a record's last
//    byte reaching the interface's USB chip to its callback (target: median <=
//    0.1 ms), with the frame end byte as the chip's event character and
//    again without it (the driver refuses FT_SetChars).
// 3. Send_CAN throughput: a host thread queues frames as fast as the queue
//    takes them (a refused frame is retried after a short sleep); frames/s
//    returned by the interface, in order (target >= 2000 frames/s, 1500 with
//    a coarse timer).
// 4. unplugged, idle and while sending: the time to code 5 (target <= 500 ms).
// Each figure is printed beside its target; the exit status is 1 only when a
// part could not run or its frames came back out of order.
#include "ravdll_client.h"

#include "dynlib.h"
#include "exit_codes.h"
#include "options.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ravik::dynlib;
using namespace ravik::ravdll_client;
using namespace ravik::tools;

namespace {

using Clock = std::chrono::steady_clock;

// 500000 baud at 10 bit times a byte; an 8-byte record is 9 + 8 bytes.
constexpr double Wire_bytes_per_s = 500000 / 10.0;
constexpr int Record_bytes = 17;

using Delivery_fn = uint64_t (*)(uint32_t);
using Arrival_fn = uint64_t (*)(uint32_t);
using Reset_fn = void (*)();
using Interface_cpu_fn = uint64_t (*)();

struct Bench_state {
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    int32_t last_code = -1;
    bool have_link_clock = false;
    clockid_t link_clock {};
    long link_tid = 0;   // for its wake-ups
    int64_t code_ns = 0; // when the last code came
    std::vector<uint32_t> sequences;
    std::vector<int64_t> latencies_ns;        // from the chip
    std::vector<int64_t> driver_latencies_ns; // from readable in the driver
    uint64_t short_records = 0;
    Delivery_fn delivery_ns = nullptr;
    Arrival_fn arrival_ns = nullptr;
    // Throughput run: identifiers of returned frames, in arrival order.
    bool counting_sent = false;
    std::vector<uint32_t> returned;
};
// Never freed: the link thread may still call in while the process exits.
Bench_state* const State = new Bench_state;
Ravdll_exports Dll;
// The simulated interface's own thread (ravik-sim), standing in for the chip
// and its kernel driver: its CPU is not the host's.
Interface_cpu_fn Interface_cpu_ns = nullptr;

int64_t Steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void Note_link_thread()
{
    clockid_t c;
    if (!State->have_link_clock && pthread_getcpuclockid(pthread_self(), &c) == 0) {
        State->link_clock = c;
        State->have_link_clock = true;
        State->link_tid = long(syscall(SYS_gettid));
    }
}

void RAVDLL_CALL On_receive(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t)
{
    const int64_t now = Steady_ns();
    std::lock_guard<std::mutex> hold(State->lock);
    Note_link_thread();
    if (State->counting_sent) {
        State->returned.push_back(identifier & RAVDLL_ID_EXTENDED_MASK);
        return;
    }
    if (!data || length < 4) {
        ++State->short_records;
        return;
    }
    const uint32_t seq =
        uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    State->sequences.push_back(seq);
    const uint64_t delivered = State->delivery_ns ? State->delivery_ns(seq) : 0;
    const uint64_t arrived = State->arrival_ns ? State->arrival_ns(seq) : 0;
    if (delivered) State->driver_latencies_ns.push_back(now - int64_t(delivered));
    if (arrived) State->latencies_ns.push_back(now - int64_t(arrived));
}

void RAVDLL_CALL On_error(int32_t code)
{
    {
        std::lock_guard<std::mutex> hold(State->lock);
        Note_link_thread();
        State->last_code = code;
        State->code_ns = Steady_ns();
        if (code == RAVDLL_CONNECTED) State->connected = true;
    }
    State->changed.notify_all();
}

double Process_cpu_s()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
        double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU of the library's link thread, or a negative value when unknown.
double Link_cpu_s()
{
    std::lock_guard<std::mutex> hold(State->lock);
    timespec t {};
    if (!State->have_link_clock || clock_gettime(State->link_clock, &t) != 0) return -1;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool Start_and_connect()
{
    {
        std::lock_guard<std::mutex> hold(State->lock);
        State->connected = false;
        State->have_link_clock = false;
        State->last_code = -1;
    }
    Dll.Start_Commdev(0);
    std::unique_lock<std::mutex> hold(State->lock);
    if (!State->changed.wait_for(hold, std::chrono::seconds(15),
            [] {
                return State->connected || State->last_code == RAVDLL_OPEN_FAILED ||
                    State->last_code == RAVDLL_NO_ANSWER || State->last_code == RAVDLL_WRONG_FIRMWARE;
            }) ||
        !State->connected) {
        std::fprintf(stderr, "can_bench: the link did not come up (last code %d: %s)\n", State->last_code,
            Ravdll_code_text(State->last_code));
        return false;
    }
    return true;
}

// Times the link thread was switched in (its wake-ups), or -1 when unknown.
long Link_wakeups()
{
    long tid;
    {
        std::lock_guard<std::mutex> hold(State->lock);
        tid = State->have_link_clock ? State->link_tid : 0;
    }
    if (!tid) return -1;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
            total += std::atol(line.c_str() + line.find(':') + 1);
    return total;
}

struct Cpu_figures {
    double wall_s, process_s, link_s;
    long wakeups;       // of the link thread, -1 when unknown
    double interface_s; // the simulated interface's thread, -1 when unknown
};

double Interface_cpu_s() { return Interface_cpu_ns ? double(Interface_cpu_ns()) / 1e9 : -1; }

// Lets the link run for `seconds` with the main thread asleep.
Cpu_figures Measure(double seconds)
{
    const double link0 = Link_cpu_s();
    const long wake0 = Link_wakeups();
    const double sim0 = Interface_cpu_s();
    const double proc0 = Process_cpu_s();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double link1 = Link_cpu_s();
    const long wake1 = Link_wakeups();
    const double proc1 = Process_cpu_s();
    const double sim1 = Interface_cpu_s();
    return {wall, proc1 - proc0, link0 >= 0 && link1 >= 0 ? link1 - link0 : -1,
        wake0 >= 0 && wake1 >= 0 ? wake1 - wake0 : -1, sim0 >= 0 && sim1 >= 0 ? sim1 - sim0 : -1};
}

void Print_cpu(const char* what, const Cpu_figures& c)
{
    std::printf("  %s: process (library + simulated interface) %.2f %% of a core", what,
        100 * c.process_s / c.wall_s);
    if (c.interface_s >= 0)
        std::printf(" = host %.2f %% + simulated interface (ravik-sim) %.2f %%",
            100 * (c.process_s - c.interface_s) / c.wall_s, 100 * c.interface_s / c.wall_s);
    if (c.link_s >= 0) std::printf("; link thread %.2f %%", 100 * c.link_s / c.wall_s);
    std::printf("\n");
}

void Stop_link()
{
    Dll.Stop_Commdev();
    // The worker notices the stop at its next pass; let it go before the world is reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

double Median_ms(std::vector<int64_t> v)
{
    std::sort(v.begin(), v.end());
    return double(v[v.size() / 2]) / 1e6;
}

double Percentile_ms(std::vector<int64_t> v, size_t percent)
{
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, v.size() * percent / 100)]) / 1e6;
}

// Unasked records at `rate` for `seconds`; false when the run could not be measured.
bool Traffic(
    int rate, double seconds, bool event_char, Reset_fn reset, Delivery_fn delivery, Arrival_fn arrival)
{
    setenv("RAVIK_SIM_TRAFFIC", std::to_string(rate).c_str(), 1);
    // The driver's FT_SetChars fails: the chip then keeps the frame end byte until its timer runs out.
    if (event_char)
        unsetenv("RAVIK_SIM_FAULT");
    else
        setenv("RAVIK_SIM_FAULT", "fail=FT_SetChars", 1);
    reset();
    {
        std::lock_guard<std::mutex> hold(State->lock);
        State->sequences.clear();
        State->latencies_ns.clear();
        State->driver_latencies_ns.clear();
        State->sequences.reserve(size_t(rate * (seconds + 5)));
        State->latencies_ns.reserve(size_t(rate * (seconds + 5)));
        State->driver_latencies_ns.reserve(size_t(rate * (seconds + 5)));
        State->short_records = 0;
        State->delivery_ns = delivery;
        State->arrival_ns = arrival;
    }
    const bool up = Start_and_connect();
    const Cpu_figures busy = up ? Measure(seconds) : Cpu_figures {1, 0, -1, -1, -1};
    Stop_link();
    unsetenv("RAVIK_SIM_TRAFFIC");
    unsetenv("RAVIK_SIM_FAULT");
    if (!up) return false;

    std::vector<uint32_t> seqs;
    std::vector<int64_t> lat, driver_lat;
    uint64_t short_records;
    {
        std::lock_guard<std::mutex> hold(State->lock);
        seqs = State->sequences;
        lat = State->latencies_ns;
        driver_lat = State->driver_latencies_ns;
        short_records = State->short_records;
        State->delivery_ns = nullptr;
        State->arrival_ns = nullptr;
    }
    const double wire_max = Wire_bytes_per_s / Record_bytes;
    std::printf("traffic %d records/s asked (the wire's ceiling is %.0f records/s of 8 data bytes, "
                "before framing), %s, %.1f s:\n",
        rate, wire_max, event_char ? "frame end byte as event character" : "no event character", busy.wall_s);
    if (seqs.empty()) {
        std::printf("  no record arrived\n");
        return false;
    }
    const size_t received = seqs.size();
    std::sort(seqs.begin(), seqs.end());
    const size_t distinct = size_t(std::unique(seqs.begin(), seqs.end()) - seqs.begin());
    const uint32_t first = seqs.front();
    const uint32_t last = seqs[distinct - 1];
    // Sequence numbers count from 0 at connection; records after the last one seen were
    // still on their way at the stop and are not counted as sent.
    const double sent = double(last) + 1;
    std::printf("  delivered %zu / sent %.0f = %.3f %% (target 100 %%); first sequence %u, "
                "duplicates %zu, records without a sequence %llu\n",
        distinct, sent, 100 * double(distinct) / sent, first, received - distinct, static_cast<unsigned long long>(short_records));
    // Records that were readable in the driver but had not reached the callback at the stop.
    uint32_t pending = 0;
    while (pending < 100000 && delivery(last + 1 + pending) != 0) ++pending;
    std::printf("  delivered %.0f records/s; at the stop %u more were readable in the driver\n",
        double(distinct) / busy.wall_s, pending);
    Print_cpu("CPU per second", busy);
    if (lat.empty() || driver_lat.empty()) {
        std::printf("  latency: the simulated interface gave no delivery times\n");
        return false;
    }
    std::printf(
        "  last byte at the USB chip to callback (%zu records): median %.3f ms, 99th percentile %.3f ms%s\n",
        lat.size(), Median_ms(lat), Percentile_ms(lat, 99), event_char ? " (target median <= 0.1 ms)" : "");
    std::printf("  readable in the driver to callback: median %.3f ms, 99th percentile %.3f ms\n",
        Median_ms(driver_lat), Percentile_ms(driver_lat, 99));
    return true;
}

// A host thread that queues standard frames (identifiers counting up) as
// fast as RAVDLL takes them, for `seconds`; the interface returns each.
bool Throughput(double seconds, Reset_fn reset)
{
    reset();
    {
        std::lock_guard<std::mutex> hold(State->lock);
        State->returned.clear();
        State->returned.reserve(size_t(seconds * 4000));
        State->counting_sent = true;
    }
    if (!Start_and_connect()) return false;
    std::atomic<bool> stop {false};
    uint64_t refused = 0, queued = 0;
    const Cpu_figures cpu = [&] {
        std::thread host([&] {
            const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            while (!stop.load()) {
                if (Dll.Send_CAN(uint32_t(queued % 0x7FF), data, 8))
                    ++queued;
                else {
                    ++refused;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
        const Cpu_figures c = Measure(seconds);
        stop = true;
        host.join();
        return c;
    }();
    std::vector<uint32_t> returned;
    {
        std::lock_guard<std::mutex> hold(State->lock);
        returned = State->returned;
        State->counting_sent = false;
    }
    Stop_link();
    bool in_order = true;
    for (size_t i = 0; i < returned.size(); ++i) in_order &= returned[i] == uint32_t(i % 0x7FF);
    const double rate = double(returned.size()) / cpu.wall_s;
    // With a coarse timer (RAVIK_TIMER_GRANULARITY_US, as Windows' default) the target is lower.
    const double target = std::getenv("RAVIK_TIMER_GRANULARITY_US") ? 1500 : 2000;
    std::printf("Send_CAN from a host that queues as fast as the queue takes frames, %.1f s:\n", cpu.wall_s);
    std::printf("  %zu frames returned by the interface, %s; %.0f frames/s (target >= %.0f); "
                "%llu queued, %llu refusals retried\n",
        returned.size(), in_order ? "in order" : "OUT OF ORDER", rate, target, static_cast<unsigned long long>(queued),
        static_cast<unsigned long long>(refused));
    Print_cpu("CPU", cpu);
    return in_order;
}

} // namespace

constexpr Option Option_table[] = {
    {"quick", 0, nullptr, "shorter runs: 2 s idle, 3 s of traffic"},
    {"rate", 0, "R", "the simulated traffic's records/s (default 2900, the wire's saturation)"},
    {"library", 0, "PATH", "RAVDLL to load instead of the one on the search path"},
    {"help", 'h', nullptr, "this text"},
};

// The time from an unplug to code 5, on an idle link or one that sends all the while.
using Unplug_fn = void (*)(int);
bool Unplug(bool busy, Reset_fn reset, Unplug_fn unplug)
{
    reset();
    if (!Start_and_connect()) return false;
    std::atomic<bool> done {false};
    std::thread sender;
    if (busy)
        sender = std::thread([&] {
            const uint8_t data[8] = {};
            while (!done) {
                Dll.Send_CAN(0x123, data, 8);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t t0 = Steady_ns();
    unplug(0);
    bool ended;
    int64_t at;
    {
        std::unique_lock<std::mutex> hold(State->lock);
        ended = State->changed.wait_for(
            hold, std::chrono::seconds(60), [] { return State->last_code == RAVDLL_NO_ANSWER; });
        at = State->code_ns;
    }
    done = true;
    if (sender.joinable()) sender.join();
    Stop_link();
    if (!ended) {
        std::printf("unplugged, %s link: no code 5 within 60 s (target <= 500 ms)\n", busy ? "sending" : "idle");
        return false;
    }
    std::printf("unplugged, %s link: code 5 after %.1f ms (target <= 500 ms)\n", busy ? "sending" : "idle",
        double(at - t0) / 1e6);
    return true;
}

int main(int argc, char** argv)
{
    const std::string usage =
        "usage: can_bench [--quick] [--rate R] [--library PATH]\n\n" + Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("can_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    bool quick = false;
    std::string library; // empty: the one on the search path
    int64_t rate = 2900; // the wire's saturation: its ceiling is 2941 records/s before framing
    for (const Given_option& g : parsed.given) {
        const std::string name = g.option->name;
        if (name == "quick") {
            quick = true;
        } else if (name == "library") {
            library = g.value;
        } else if (!Parse_number(g.value, 1, 1000000, rate)) {
            std::fprintf(stderr, "can_bench: --rate needs a number of records per second\n%s", usage.c_str());
            return Exit_usage;
        }
    }
    if (!parsed.operands.empty()) {
        std::fprintf(stderr, "can_bench: takes no operands\n%s", usage.c_str());
        return Exit_usage;
    }
    const double idle_s = quick ? 2 : 10;
    const double traffic_s = quick ? 3 : 10;

    // Read by the simulated driver when RAVDLL loads it.
    setenv("RAVIK_SIM_BAUD", "500000", 1);
    setenv("RAVIK_SIM_LATENCY", "16", 1);
    setenv("RAVIK_SIM_LOOPBACK", "1", 1);
    setenv("RAVIK_SIM_DEVICES", "1", 1);
    unsetenv("RAVIK_SIM_TRAFFIC");
    unsetenv("RAVIK_SIM_FAULT");

    std::string problem;
    if (!Load_ravdll(library.empty() ? nullptr : library.c_str(), Dll, problem)) {
        std::fprintf(stderr, "can_bench: %s\n", problem.c_str());
        return 3;
    }
    Dll.Register_error_event(On_error);
    Dll.Register_resive_event(On_receive);
    if (!Dll.Construct_Commdev()) {
        std::fprintf(stderr, "can_bench: Construct_Commdev failed (code %d: %s)\n", State->last_code,
            Ravdll_code_text(State->last_code));
        return 3;
    }
    void* sim = Dynlib_open("libftd2xx.so");
    const auto reset = reinterpret_cast<Reset_fn>(Dynlib_symbol(sim, "ravik_sim_reset"));
    const auto delivery = reinterpret_cast<Delivery_fn>(Dynlib_symbol(sim, "ravik_sim_delivery_ns"));
    const auto arrival = reinterpret_cast<Arrival_fn>(Dynlib_symbol(sim, "ravik_sim_arrival_ns"));
    Interface_cpu_ns = reinterpret_cast<Interface_cpu_fn>(Dynlib_symbol(sim, "ravik_sim_interface_cpu_ns"));
    if (!reset || !delivery || !arrival) {
        std::fprintf(stderr, "can_bench: the driver is not the simulated interface\n");
        return 3;
    }

    std::printf("RAVDLL on the simulated interface, RAVIK_SIM_BAUD=500000, RAVIK_SIM_LATENCY=16%s\n",
        quick ? " (quick run)" : "");

    // 1. Idle.
    if (!Start_and_connect()) return 1;
    const Cpu_figures idle = Measure(idle_s);
    Stop_link();
    std::printf("idle started link, %.1f s:\n", idle.wall_s);
    Print_cpu("CPU", idle);
    const double idle_pct = 100 * (idle.link_s >= 0 ? idle.link_s : idle.process_s) / idle.wall_s;
    const double wakeups = idle.wakeups >= 0 ? double(idle.wakeups) / idle.wall_s : -1;
    std::printf("  %s %.2f %% of a core (target <= 0.2 %%), link thread wake-ups %.1f per second (target <= 5)\n",
        idle.link_s >= 0 ? "link thread" : "process", idle_pct, wakeups);

    // 2. Traffic, with the event character and without it.
    bool ran = Traffic(int(rate), traffic_s, true, reset, delivery, arrival);
    ran &= Traffic(int(rate), traffic_s, false, reset, delivery, arrival);

    // 3. Sending.
    ran &= Throughput(quick ? 3 : 10, reset);

    // 4. Unplugged, idle and while sending.
    const auto unplug = reinterpret_cast<Unplug_fn>(Dynlib_symbol(sim, "ravik_sim_unplug"));
    ran &= unplug && Unplug(false, reset, unplug) && Unplug(true, reset, unplug);
    if (!ran) {
        std::fprintf(stderr, "can_bench: a part could not be measured (see above)\n");
        return 1;
    }
    return 0;
}
