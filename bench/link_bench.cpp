// link_bench: RAVDLL's links as handles on the simulated interface, as
// figures of one run. Loads the library by name like ravik-can and resolves
// the handle calls through the run-time loader; reaches the simulated
// driver's control calls through the already loaded libftd2xx.so.
//
//   link_bench [--quick] [--rate R] [--library PATH]
//
// All at RAVIK_SIM_BAUD=500000 with the chip's power-on latency timer of
// 16 ms (RAVIK_SIM_LATENCY=16), which the library lowers to 1 ms at open.
// 1. Receiving at the wire's saturation (RAVIK_SIM_TRAFFIC=R records/s per
//    interface): one link, then two links at once on two interfaces; records
//    lost on each (target 0), and the host's CPU per frame (every thread but
//    the simulated interface's own), two links against one (target <= 1.1).
// 2. Ravdll_send_frame from a host that queues as fast as the queue takes
//    frames: frames/s confirmed, in order (target >= 2000 frames/s).
// 3. Confirmation latency during 2: from the interface's acknowledgement
//    reaching the USB chip to the confirmed callback (target: median <= 0.1 ms).
#include "ravdll_client.h"

#include "dynlib.h"
#include "exit_codes.h"
#include "options.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ravik::dynlib;
using namespace ravik::ravdll_client;
using namespace ravik::tools;

namespace {

using Clock = std::chrono::steady_clock;

using Reset_fn = void (*)();
using Interface_cpu_fn = uint64_t (*)();
using Ack_fn = uint64_t (*)(int, uint32_t);

// 500000 baud at 10 bit times a byte; an 8-byte record is 9 + 8 bytes.
constexpr double Wire_bytes_per_s = 500000 / 10.0;
constexpr int Record_bytes = 17;

Ravdll_exports Dll;
Interface_cpu_fn Interface_cpu_ns = nullptr;

int64_t Steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What one link's callbacks saw; reached through the context pointer.
struct Link_seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int32_t> events;
    std::vector<uint32_t> sequences;      // of the simulated traffic's records
    std::vector<uint32_t> confirmed;      // identifiers, in confirmation order
    std::vector<int64_t> confirmed_ns;    // when each confirmation came (steady clock)
    std::vector<uint32_t> returned;       // identifiers of own frames returned
};

void RAVDLL_CALL On_received(void* context, const Ravdll_frame* frame)
{
    auto& seen = *static_cast<Link_seen*>(context);
    std::lock_guard<std::mutex> hold(seen.lock);
    if (frame->flags & RAVDLL_FRAME_OWN) {
        seen.returned.push_back(frame->identifier);
        return;
    }
    if (frame->length < 4) return;
    const uint8_t* d = frame->data;
    seen.sequences.push_back(uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24);
}

void RAVDLL_CALL On_confirmed(void* context, const Ravdll_frame* frame)
{
    const int64_t now = Steady_ns();
    auto& seen = *static_cast<Link_seen*>(context);
    std::lock_guard<std::mutex> hold(seen.lock);
    seen.confirmed.push_back(frame->identifier);
    seen.confirmed_ns.push_back(now);
}

void RAVDLL_CALL On_event(void* context, int32_t code)
{
    auto& seen = *static_cast<Link_seen*>(context);
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        seen.events.push_back(code);
    }
    seen.changed.notify_all();
}

constexpr Ravdll_callbacks Callbacks = {On_received, On_confirmed, On_event};

double Process_cpu_s()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
        double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Interface_cpu_s() { return Interface_cpu_ns ? double(Interface_cpu_ns()) / 1e9 : 0; }

// Opens the link on `selector` and waits for its connected event; 0 on failure.
Ravdll_link Open_connected(const char* selector, Link_seen& seen)
{
    Ravdll_link link = 0;
    char message[512] = "";
    if (Dll.Ravdll_open_link(selector, &Callbacks, &seen, &link, message, sizeof message) != RAVDLL_STATUS_OK) {
        std::fprintf(stderr, "link_bench: %s\n", message);
        return 0;
    }
    std::unique_lock<std::mutex> hold(seen.lock);
    if (!seen.changed.wait_for(hold, std::chrono::seconds(15), [&] { return !seen.events.empty(); }) ||
        seen.events.front() != RAVDLL_CONNECTED) {
        std::fprintf(stderr, "link_bench: the link on %s did not come up\n", selector);
        hold.unlock();
        Dll.Ravdll_close_link(link);
        return 0;
    }
    return link;
}

struct Receiving {
    bool ok = false;
    double wall_s = 0;
    double host_s = 0;      // process CPU less the simulated interface's thread
    double interface_s = 0; // the simulated interface's thread
    size_t frames = 0;      // delivered, every link together
    size_t lost = 0;
};

// Records lost on one link: sequence numbers count from 0 at connection;
// those after the last one seen were still on their way at the stop.
size_t Lost(std::vector<uint32_t> seqs)
{
    if (seqs.empty()) return 0;
    std::sort(seqs.begin(), seqs.end());
    const size_t distinct = size_t(std::unique(seqs.begin(), seqs.end()) - seqs.begin());
    return size_t(seqs[distinct - 1]) + 1 - distinct;
}

// `links` links at once, each receiving the simulated traffic, for `seconds`.
Receiving Receive(int links, double seconds, Reset_fn reset)
{
    reset();
    Receiving r;
    std::vector<Link_seen> seen(static_cast<size_t>(links));
    std::vector<Ravdll_link> open;
    for (int i = 0; i < links; ++i) {
        const std::string selector = "index:" + std::to_string(i);
        const Ravdll_link link = Open_connected(selector.c_str(), seen[size_t(i)]);
        if (!link) break;
        open.push_back(link);
    }
    if (open.size() == size_t(links)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the traffic under way on every link
        size_t before = 0;
        for (Link_seen& s : seen) {
            std::lock_guard<std::mutex> hold(s.lock);
            before += s.sequences.size();
        }
        const double cpu0 = Process_cpu_s(), sim0 = Interface_cpu_s();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
        const double sim1 = Interface_cpu_s();
        r.interface_s = sim1 - sim0;
        r.host_s = Process_cpu_s() - cpu0 - r.interface_s;
        size_t after = 0;
        for (Link_seen& s : seen) {
            std::lock_guard<std::mutex> hold(s.lock);
            after += s.sequences.size();
        }
        r.frames = after - before;
        r.ok = true;
    }
    for (const Ravdll_link link : open) Dll.Ravdll_close_link(link);
    for (Link_seen& s : seen) {
        std::lock_guard<std::mutex> hold(s.lock);
        r.lost += Lost(s.sequences);
        r.ok = r.ok && !s.sequences.empty();
    }
    return r;
}

void Print_receiving(const char* what, const Receiving& r)
{
    std::printf("  %s: %.0f frames/s in all, %zu lost; host CPU %.2f %% of a core, %.1f us per frame "
                "(simulated interface %.2f %%)\n",
        what, double(r.frames) / r.wall_s, r.lost, 100 * r.host_s / r.wall_s,
        r.frames ? 1e6 * r.host_s / double(r.frames) : 0.0, 100 * r.interface_s / r.wall_s);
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

// A host thread queues standard frames (identifiers counting up) as fast as
// the link takes them, for `seconds`; then every confirmation's delay from
// its acknowledgement at the chip.
bool Send(double seconds, Reset_fn reset, Ack_fn ack_ns)
{
    unsetenv("RAVIK_SIM_TRAFFIC");
    reset();
    Link_seen seen;
    const Ravdll_link link = Open_connected("index:0", seen);
    if (!link) return false;
    std::atomic<bool> stop {false};
    uint64_t refused = 0, queued = 0;
    const auto t0 = Clock::now();
    std::thread host([&] {
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        while (!stop.load()) {
            const int32_t status = Dll.Ravdll_send_frame(link, uint32_t(queued % 0x7FF), data, 8, nullptr);
            if (status == RAVDLL_STATUS_OK) {
                ++queued;
            } else {
                ++refused;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    host.join();
    size_t confirmed_in_time;
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        confirmed_in_time = seen.confirmed.size();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    Dll.Ravdll_wait_sent(link, 5000);
    std::vector<uint32_t> confirmed, returned;
    std::vector<int64_t> confirmed_ns;
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        confirmed = seen.confirmed;
        returned = seen.returned;
        confirmed_ns = seen.confirmed_ns;
    }
    std::vector<int64_t> latency;
    for (size_t i = 0; i < confirmed_ns.size(); ++i)
        if (const uint64_t at = ack_ns(0, uint32_t(i))) latency.push_back(confirmed_ns[i] - int64_t(at));
    Dll.Ravdll_close_link(link);

    bool in_order = confirmed.size() == queued;
    for (size_t i = 0; i < confirmed.size(); ++i) in_order &= confirmed[i] == uint32_t(i % 0x7FF);
    const double rate = double(confirmed_in_time) / wall;
    const double target = std::getenv("RAVIK_TIMER_GRANULARITY_US") ? 1500 : 2000;
    std::printf("Ravdll_send_frame from a host that queues as fast as the queue takes frames, %.1f s:\n", wall);
    std::printf("  %.0f frames/s confirmed (target >= %.0f); %llu queued, %zu confirmed %s, "
                "%zu returned as own frames; %llu refusals retried\n",
        rate, target, static_cast<unsigned long long>(queued), confirmed.size(),
        in_order ? "once each, in order" : "NOT ONCE EACH IN ORDER", returned.size(),
        static_cast<unsigned long long>(refused));
    if (latency.empty()) {
        std::printf("  confirmation latency: the simulated interface gave no acknowledgement times\n");
        return false;
    }
    const double median = Median_ms(latency);
    std::printf("  acknowledgement at the USB chip to the confirmed callback (%zu frames): median %.3f ms "
                "(target <= 0.1 ms), 99th percentile %.3f ms\n",
        latency.size(), median, Percentile_ms(latency, 99));
    return in_order;
}

} // namespace

constexpr Option Option_table[] = {
    {"quick", 0, nullptr, "shorter runs: 3 s each"},
    {"rate", 0, "R", "the simulated traffic's records/s on each interface (default 2900, the wire's saturation)"},
    {"library", 0, "PATH", "RAVDLL to load instead of the one on the search path"},
    {"help", 'h', nullptr, "this text"},
};

int main(int argc, char** argv)
{
    const std::string usage =
        "usage: link_bench [--quick] [--rate R] [--library PATH]\n\n" + Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("link_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    bool quick = false;
    std::string library;
    int64_t rate = 2900;
    for (const Given_option& g : parsed.given) {
        const std::string name = g.option->name;
        if (name == "quick") {
            quick = true;
        } else if (name == "library") {
            library = g.value;
        } else if (!Parse_number(g.value, 1, 1000000, rate)) {
            std::fprintf(stderr, "link_bench: --rate needs a number of records per second\n%s", usage.c_str());
            return Exit_usage;
        }
    }
    if (!parsed.operands.empty()) {
        std::fprintf(stderr, "link_bench: takes no operands\n%s", usage.c_str());
        return Exit_usage;
    }
    const double seconds = quick ? 3 : 10;

    // Read by the simulated driver when RAVDLL loads it, and at each reset.
    setenv("RAVIK_SIM_BAUD", "500000", 1);
    setenv("RAVIK_SIM_LATENCY", "16", 1);
    setenv("RAVIK_SIM_LOOPBACK", "1", 1);
    setenv("RAVIK_SIM_DEVICES", "2", 1);
    setenv("RAVIK_SIM_TRAFFIC", std::to_string(rate).c_str(), 1);
    unsetenv("RAVIK_SIM_FAULT");
    unsetenv("RAVIK_SIM_BUS");

    std::string problem;
    if (!Load_ravdll(library.empty() ? nullptr : library.c_str(), Dll, problem)) {
        std::fprintf(stderr, "link_bench: %s\n", problem.c_str());
        return 3;
    }
    void* sim = Dynlib_open("libftd2xx.so");
    const auto reset = reinterpret_cast<Reset_fn>(Dynlib_symbol(sim, "ravik_sim_reset"));
    const auto ack_ns = reinterpret_cast<Ack_fn>(Dynlib_symbol(sim, "ravik_sim_transmit_ack_ns"));
    Interface_cpu_ns = reinterpret_cast<Interface_cpu_fn>(Dynlib_symbol(sim, "ravik_sim_interface_cpu_ns"));
    if (!reset || !ack_ns || !Interface_cpu_ns) {
        std::fprintf(stderr, "link_bench: the driver is not the simulated interface\n");
        return 3;
    }
    std::printf("RAVDLL's links as handles on the simulated interface, RAVIK_SIM_BAUD=500000, "
                "RAVIK_SIM_LATENCY=16%s\n",
        quick ? " (quick run)" : "");

    // 1. One link, then two, at the wire's saturation.
    std::printf("receiving %lld records/s asked on each interface (the wire's ceiling is %.0f records/s "
                "of 8 data bytes, before framing), %.0f s each:\n",
        static_cast<long long>(rate), Wire_bytes_per_s / Record_bytes, seconds);
    const Receiving one = Receive(1, seconds, reset);
    const Receiving two = Receive(2, seconds, reset);
    if (one.ok) Print_receiving("one link", one);
    if (two.ok) Print_receiving("two links at once", two);
    if (one.ok && two.ok && one.frames && two.frames) {
        const double ratio = (two.host_s / double(two.frames)) / (one.host_s / double(one.frames));
        std::printf("  host CPU per frame, two links / one: %.2f (target <= 1.1, none lost)\n", ratio);
    }

    // 2 and 3. Sending and its confirmations.
    const bool sent = Send(seconds, reset, ack_ns);
    return one.ok && two.ok && sent ? 0 : 1;
}
