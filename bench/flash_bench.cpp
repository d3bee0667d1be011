// flash_bench: flashes the whole image through the simulated interface at
// 500000 baud and prints how long it took against the wire time, and the CPU
// it used. Rows: without any latency timer (the wire alone), then with the
// chip's latency timer modelled at its default 16 ms and lowered.
#include "device_access.h"
#include "process_cpu.h"
#include "transfer.h"
#include "ravik_sim.h"
#include "exit_codes.h"
#include "options.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ravik::device_access;
using namespace ravik::loader;
using namespace ravik::tools;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t Baud = 500000;
// Greeting, its reply, 509 frames of 69 bytes and 509 acknowledgements.
constexpr int Wire_bytes = 1 + 2 + Block_count * Block_frame_size + Block_count;
constexpr double Wire_seconds = Wire_bytes * 10.0 / Baud;

struct Row {
    const char* name;
    const char* sim_latency; // RAVIK_SIM_LATENCY
    int timer_ms;            // latency timer set after opening; -1 leaves what Open_device set
};

struct Figures {
    bool done;
    bool exact;
    double seconds;
    double cpu_seconds;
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

    // The process's CPU time: the worker, this ticker and the simulated device.
    const double cpu0 = Process_cpu_seconds();
    const auto t0 = Clock::now();
    const Transfer_driver::Ending ending = Transfer_driver {}.Run(std::move(device), image);
    const auto t1 = Clock::now();
    const double cpu1 = Process_cpu_seconds();

    std::vector<uint8_t> memory(Image_window);
    ravik_sim_flash(0, memory.data(), memory.size());
    return {ending.done, std::memcmp(memory.data(), image.data(), Image_window) == 0,
        std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0};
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
    const Row rows[] = {
        {"no latency timer", "0", 0},
        {"latency timer 16 ms (chip default)", "16", 16},
        {"latency timer lowered to 2 ms", "16", 2},
        {"latency timer lowered to 1 ms", "16", 1},
        {"as opened by the loader", "16", -1},
    };
    std::printf("Whole image (%d blocks, %d bytes on the wire) at %u baud: wire time %.3f s\n\n", Block_count,
        Wire_bytes, Baud, Wire_seconds);
    std::printf("%-36s %9s %7s %7s  %s\n", "run", "elapsed", "ratio", "CPU", "result");
    double default_seconds = 0, lowered_seconds = 0, plain_ratio = 0, plain_cpu = 0, opened_ratio = 0,
           opened_cpu = 0;
    bool all_exact = true;
    for (const auto& row : rows) {
        const Figures f = Run(row);
        const double ratio = f.seconds / Wire_seconds;
        const double cpu = f.seconds > 0 ? f.cpu_seconds / f.seconds : 0;
        std::printf("%-36s %8.3fs %7.2f %6.1f%%  %s\n", row.name, f.seconds, ratio, cpu * 100,
            !f.done       ? "NO ANSWER"
                : f.exact ? "memory = image"
                          : "MEMORY DIFFERS");
        all_exact = all_exact && f.done && f.exact;
        if (row.timer_ms == 0) plain_ratio = ratio, plain_cpu = cpu;
        if (row.timer_ms == 16) default_seconds = f.seconds;
        if (row.timer_ms < 0) lowered_seconds = f.seconds, opened_ratio = ratio, opened_cpu = cpu;
    }
    const double speedup = lowered_seconds > 0 ? default_seconds / lowered_seconds : 0;
    std::printf("\ntargets: ratio %.2f (<= 1.10), CPU %.1f%% (<= 10%%), lowered timer %.1fx faster than the "
                "default (>= 4)\n",
        plain_ratio, plain_cpu * 100, speedup);
    // The chip powered on at 16 ms, as the loader opens it: the timer it asks for.
    std::printf(
        "as opened by the loader on a chip at its 16 ms default: ratio %.2f (<= 1.50), CPU %.1f%% (<= 2%%)\n",
        opened_ratio, opened_cpu * 100);
    const bool met = all_exact && plain_ratio <= 1.10 && plain_cpu <= 0.10 && speedup >= 4 &&
        opened_ratio <= 1.5 && opened_cpu <= 0.02;
    std::printf("%s\n", met ? "all targets met" : "TARGETS NOT MET");
    return met ? 0 : 1;
}
