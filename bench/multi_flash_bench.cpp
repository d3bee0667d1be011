// multi_flash_bench: four simulated interfaces flashed at once at 500000
// baud, each on its own flash (Flash_interface on a thread of its own, as
// ravik-flash --device all runs them), against one interface flashed alone
// in the same run. Prints the wall time and the host's CPU per interface of
// both, each the median of three rounds, and their ratios beside the
// targets; every image must arrive byte for byte.
//
// The host's CPU is the process's less the simulated interface's own thread
// (ravik-sim, which stands in for the chips and their kernel driver).
#include "device_access.h"
#include "flash.h"
#include "process_cpu.h"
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
#include <thread>
#include <vector>

using namespace ravik::device_access;
using namespace ravik::loader;
using namespace ravik::tools;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Interfaces = 4;
constexpr int Rounds = 3;

struct Figures {
    double seconds = 0;
    double host_cpu_seconds = 0; // per interface
    int exact = 0;               // interfaces whose memory is the image
    int done = 0;
};

// Flashes interfaces 0 .. count-1 at once, each from a fresh simulated interface.
Figures Flash_at_once(int count, const Flash_image& image)
{
    setenv("RAVIK_SIM_DEVICES", std::to_string(Interfaces).c_str(), 1);
    ravik_sim_reset();
    std::vector<std::unique_ptr<Device>> devices;
    if (!Load_driver() || Enumerate_devices() < count) return {};
    for (int i = 0; i < count; ++i) {
        devices.push_back(std::make_unique<Device>());
        if (!Open_device(*devices.back(), i, Loader_flavour)) return {};
    }
    Flash_settings settings;
    settings.start_delay = std::chrono::milliseconds(0);
    std::vector<Flash_ending> endings(size_t(count), Flash_ending {Flash_result::no_answer, 0});

    const uint64_t sim0 = ravik_sim_interface_cpu_ns();
    const double cpu0 = Process_cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] { endings[size_t(i)] = Flash_interface(std::move(devices[size_t(i)]), image, settings); });
    for (std::thread& t : threads) t.join();
    const auto t1 = Clock::now();
    const double cpu1 = Process_cpu_seconds();
    const uint64_t sim1 = ravik_sim_interface_cpu_ns();

    Figures f;
    f.seconds = std::chrono::duration<double>(t1 - t0).count();
    f.host_cpu_seconds = ((cpu1 - cpu0) - double(sim1 - sim0) / 1e9) / count;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> memory(Image_window);
        ravik_sim_flash(i, memory.data(), memory.size());
        f.done += endings[size_t(i)].result == Flash_result::done;
        f.exact += std::memcmp(memory.data(), image.data(), Image_window) == 0;
    }
    return f;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr Option Option_table[] = {{"help", 'h', nullptr, "this text"}};
    const std::string usage = "usage: multi_flash_bench\n\n" + Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("multi_flash_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    if (!parsed.operands.empty()) {
        std::fprintf(stderr, "multi_flash_bench: takes no operands\n%s", usage.c_str());
        return Exit_usage;
    }
    setenv("RAVIK_SIM_BAUD", "500000", 1);
    unsetenv("RAVIK_SIM_FAULT");
    Flash_image image;
    std::mt19937 random(11);
    for (uint8_t& byte : image.bytes) byte = static_cast<uint8_t>(random());
    Insert_bootloader_jump(image);

    std::vector<double> one_wall, one_cpu, all_wall, all_cpu;
    int flashed = 0, exact = 0;
    std::printf("%d simulated interfaces at 500000 baud, flashed at once, against one alone; %d rounds\n\n",
        Interfaces, Rounds);
    std::printf("%-6s %-14s %9s %22s  %s\n", "round", "", "wall", "host CPU per interface", "images");
    for (int round = 1; round <= Rounds; ++round) {
        const Figures one = Flash_at_once(1, image);
        const Figures all = Flash_at_once(Interfaces, image);
        one_wall.push_back(one.seconds);
        one_cpu.push_back(one.host_cpu_seconds);
        all_wall.push_back(all.seconds);
        all_cpu.push_back(all.host_cpu_seconds);
        flashed += one.done + all.done;
        exact += one.exact + all.exact;
        std::printf("%-6d %-14s %8.3fs %19.1f ms  %d of 1 byte-exact\n", round, "one interface", one.seconds,
            one.host_cpu_seconds * 1e3, one.exact);
        std::printf("%-6d %-14s %8.3fs %19.1f ms  %d of %d byte-exact\n", round, "4 at once", all.seconds,
            all.host_cpu_seconds * 1e3, all.exact, Interfaces);
    }
    const double wall_ratio = Median(all_wall) / Median(one_wall);
    const double cpu_ratio = Median(all_cpu) / Median(one_cpu);
    std::printf("\nmedians: one interface %.3f s, %.1f ms host CPU; 4 at once %.3f s, %.1f ms host CPU each\n",
        Median(one_wall), Median(one_cpu) * 1e3, Median(all_wall), Median(all_cpu) * 1e3);
    std::printf("wall time, 4 at once / one: %.2f (target <= 1.25)\n", wall_ratio);
    std::printf("host CPU per interface, 4 at once / one: %.2f (target <= 1.00)\n", cpu_ratio);
    std::printf("images byte-exact: %d of %d (target: all), flashes done: %d of %d\n", exact,
        Rounds * (1 + Interfaces), flashed, Rounds * (1 + Interfaces));
    return exact == Rounds * (1 + Interfaces) ? 0 : 1;
}
