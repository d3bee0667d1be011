// flash_bench: flashes the whole image through the simulated interface at
// 500000 baud and prints how long it took against the wire time, and the CPU
// it used. Rows: without any latency timer (the wire alone), then with the
// chip's latency timer modelled at its default 16 ms and lowered; each the
// median of a few runs.
//
// CPU is shown for the whole process and split in two: the simulated
// interface (the simulated driver's own thread, ravik-sim, which plays the
// chip and signals the host's event as the chip and its kernel driver do,
// outside the host process on real hardware) and the host (everything else:
// the loader's worker and its ticker). The CPU targets are on the host's share.
#include "device_access.h"
#include "process_cpu.h"
#include "transfer.h"
#include "ravik_sim.h"
#include "exit_codes.h"
#include "options.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ravik::device_access;
using namespace ravik::loader;
using namespace ravik::tools;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t Baud = Link_baud;
constexpr int Wire_bytes = Flash_wire_bytes;
const double Flash_wire_seconds = Wire_seconds(Flash_wire_bytes);

struct Row {
    const char* name;
    const char* sim_latency; // RAVIK_SIM_LATENCY
    int timer_ms;            // latency timer set after opening; -1 leaves what Open_device set
    int runs;                // the figures are the median of these
};

struct Figures {
    bool done = false;
    bool exact = false;
    double seconds = 0;
    double cpu_seconds = 0;       // the whole process
    double interface_seconds = 0; // the simulated interface's thread
    double wakeups = -1;          // the whole process's, -1 when not counted
    double interface_wakeups = 0;
    double Host_seconds() const { return cpu_seconds - interface_seconds; }
};

Figures Run(const Row& row)
{
    setenv("RAVIK_SIM_BAUD", std::to_string(Baud).c_str(), 1);
    setenv("RAVIK_SIM_LATENCY", row.sim_latency, 1);
    setenv("RAVIK_SIM_DEVICES", "1", 1);
    unsetenv("RAVIK_SIM_FAULT");
    ravik_sim_reset();
    auto device = std::make_unique<Device>();
    if (!Load_driver() || Enumerate_devices() < 1 || !Open_device(*device, 0, Loader_flavour)) return {};
    if (row.timer_ms >= 0 && Driver.resolved.FT_SetLatencyTimer)
        Driver.FT_SetLatencyTimer(Device_handle(*device), static_cast<uint8_t>(row.timer_ms));

    Flash_image image;
    std::mt19937 random(7);
    for (uint8_t& byte : image.bytes) byte = static_cast<uint8_t>(random());
    Insert_bootloader_jump(image);

    // The process's CPU time: the worker, this ticker and the simulated interface.
    const long wake0 = Process_wakeups();
    const uint64_t sim_wake0 = ravik_sim_interface_wakeups();
    const uint64_t sim0 = ravik_sim_interface_cpu_ns();
    const double cpu0 = Process_cpu_seconds();
    const auto t0 = Clock::now();
    const Transfer_driver::Ending ending = Transfer_driver {}.Run(std::move(device), image);
    const auto t1 = Clock::now();
    const double cpu1 = Process_cpu_seconds();
    const uint64_t sim1 = ravik_sim_interface_cpu_ns();
    const uint64_t sim_wake1 = ravik_sim_interface_wakeups();
    const long wake1 = Process_wakeups();

    std::vector<uint8_t> memory(Image_window);
    ravik_sim_flash(0, memory.data(), memory.size());
    Figures f;
    f.done = ending.done;
    f.exact = std::memcmp(memory.data(), image.data(), Image_window) == 0;
    f.seconds = std::chrono::duration<double>(t1 - t0).count();
    f.cpu_seconds = cpu1 - cpu0;
    f.interface_seconds = double(sim1 - sim0) / 1e9;
    f.wakeups = wake0 >= 0 && wake1 >= 0 ? double(wake1 - wake0) : -1;
    f.interface_wakeups = double(sim_wake1 - sim_wake0);
    return f;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Every run's figures, each the median over the runs; done and exact only if every run was.
Figures Run_median(const Row& row)
{
    std::vector<Figures> runs;
    for (int i = 0; i < row.runs; ++i) runs.push_back(Run(row));
    const auto median = [&](double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : runs) v.push_back(f.*field);
        return Median(v);
    };
    Figures m;
    m.done = std::all_of(runs.begin(), runs.end(), [](const Figures& f) { return f.done; });
    m.exact = std::all_of(runs.begin(), runs.end(), [](const Figures& f) { return f.exact; });
    m.seconds = median(&Figures::seconds);
    m.cpu_seconds = median(&Figures::cpu_seconds);
    m.wakeups = median(&Figures::wakeups);
    m.interface_wakeups = median(&Figures::interface_wakeups);
    // The host's share is the median of its own, not a difference of medians.
    std::vector<double> host;
    for (const Figures& f : runs) host.push_back(f.Host_seconds());
    m.interface_seconds = m.cpu_seconds - Median(host);
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr Option Option_table[] = {{"help", 'h', nullptr, "this text"}};
    const std::string usage = "usage: flash_bench\n\n" + Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("flash_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    if (!parsed.operands.empty()) {
        std::fprintf(stderr, "flash_bench: takes no operands\n%s", usage.c_str());
        return Exit_usage;
    }
    constexpr int Runs = 3;
    const Row rows[] = {
        {"no latency timer", "0", 0, Runs},
        {"latency timer 16 ms (chip default)", "16", 16, 1}, // long and steady: one run
        {"latency timer lowered to 2 ms", "16", 2, Runs},
        {"latency timer lowered to 1 ms", "16", 1, Runs},
        {"as opened by the loader", "16", -1, Runs},
    };
    std::printf("Whole image (%d blocks, %d bytes on the wire) at %u baud: wire time %.3f s\n", Block_count,
        Wire_bytes, Baud, Flash_wire_seconds);
    std::printf(
        "Each row the median of %d runs (the 16 ms row: 1). CPU in %% of the elapsed time: the whole\n"
        "process, the host (the loader's worker and ticker) and the simulated interface (its thread\n"
        "ravik-sim, standing in for the chip and its kernel driver); wake-ups per block likewise.\n\n",
        Runs);
    std::printf("%-36s %9s %6s %8s %6s %9s   %s\n", "", "", "", "CPU", "", "", "wake-ups/block");
    std::printf("%-36s %9s %6s %8s %6s %9s %8s %5s %9s  %s\n", "run", "elapsed", "ratio", "process", "host",
        "interface", "process", "host", "interface", "result");
    double default_seconds = 0, lowered_seconds = 0, plain_ratio = 0, plain_cpu = 0, plain_host = 0,
           opened_ratio = 0, opened_cpu = 0, opened_host = 0;
    bool all_exact = true;
    for (const auto& row : rows) {
        const Figures f = Run_median(row);
        const double ratio = f.seconds / Flash_wire_seconds;
        const auto share = [&](double cpu) { return f.seconds > 0 ? cpu / f.seconds : 0; };
        const double cpu = share(f.cpu_seconds), host = share(f.Host_seconds());
        const double blocks = Block_count;
        char process_wakeups[16] = "-", host_wakeups[16] = "-";
        if (f.wakeups >= 0) {
            std::snprintf(process_wakeups, sizeof process_wakeups, "%.1f", f.wakeups / blocks);
            std::snprintf(
                host_wakeups, sizeof host_wakeups, "%.1f", (f.wakeups - f.interface_wakeups) / blocks);
        }
        std::printf("%-36s %8.3fs %6.2f %7.1f%% %5.1f%% %8.1f%% %8s %5s %9.1f  %s\n", row.name, f.seconds,
            ratio, cpu * 100, host * 100, share(f.interface_seconds) * 100, process_wakeups, host_wakeups,
            f.interface_wakeups / blocks,
            !f.done       ? "NO ANSWER"
                : f.exact ? "memory = image"
                          : "MEMORY DIFFERS");
        all_exact = all_exact && f.done && f.exact;
        if (row.timer_ms == 0) plain_ratio = ratio, plain_cpu = cpu, plain_host = host;
        if (row.timer_ms == 16) default_seconds = f.seconds;
        if (row.timer_ms < 0)
            lowered_seconds = f.seconds, opened_ratio = ratio, opened_cpu = cpu, opened_host = host;
    }
    const double speedup = lowered_seconds > 0 ? default_seconds / lowered_seconds : 0;
    std::printf(
        "\ntargets: ratio %.2f (<= 1.10), CPU of the whole process %.1f%% (<= 10%%; host %.1f%%), lowered "
        "timer %.1fx faster than the default (>= 4)\n",
        plain_ratio, plain_cpu * 100, plain_host * 100, speedup);
    // The chip powered on at 16 ms, as the loader opens it: the timer it asks for.
    std::printf(
        "as opened by the loader on a chip at its 16 ms default: ratio %.2f (<= 1.50), CPU of the host "
        "%.1f%% (<= 2%%; whole process %.1f%%)\n",
        opened_ratio, opened_host * 100, opened_cpu * 100);
    if (!all_exact) {
        std::fprintf(stderr, "flash_bench: a run did not end with the image in memory\n");
        return 1;
    }
    return 0;
}
