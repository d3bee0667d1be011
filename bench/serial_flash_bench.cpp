// serial_flash_bench: the loader's transfer through the serial-port driver,
// the path of a real interface on Linux, with ravik-sim on the far end of a
// pseudo-terminal pacing the wire at 500000 baud. Prints, beside their
// targets, how long the flash took against the wire time, the host
// process's CPU (ravik-sim stands in for the chip and its kernel driver,
// outside the process) and the wake-ups and CPU of the driver's own thread
// (ravik-serial, its event notifier), per block. Linux only (/proc).
#include "device_access.h"
#include "process_cpu.h"
#include "transfer.h"
#include "exit_codes.h"
#include "options.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

using namespace ravik::device_access;
using namespace ravik::loader;
using namespace ravik::tools;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t Baud = Link_baud;
const double Flash_wire_seconds = Wire_seconds(Flash_wire_bytes);
// Compared for equality with a thread's comm entry, which Linux cuts to 15 characters; this name
// has 12, so it arrives whole.
constexpr const char* Driver_thread = "ravik-serial";

// ravik-sim on a pseudo-terminal, paced; its terminal's path.
struct Far_end {
    // Stays -1 unless a child was spawned. The destructor signals only a positive pid, since kill
    // with -1 would reach every process the user may signal.
    pid_t pid = -1;
    std::string port;
    // Spawns the program with its standard output on a pipe and takes the first line it prints as
    // the terminal's path. Blocks until that line ends or the child closes its output; true only
    // if the path begins with /dev/.
    bool Start(const std::string& program)
    {
        int out[2];
        if (pipe(out) != 0) return false;
        std::vector<std::string> env_text;
        // Settings inherited from the caller's shell are dropped, 10 being the length of the
        // prefix, so that only the baud rate added below shapes the far end.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "RAVIK_SIM_", 10) != 0) env_text.emplace_back(*e);
        env_text.push_back("RAVIK_SIM_BAUD=" + std::to_string(Baud));
        std::vector<char*> env;
        // These pointers lead into env_text, so it must be complete by now and stay unchanged
        // until the spawn.
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string name = program;
        char* argv[] = {name.data(), nullptr};
        const int e = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the write end has to go before reading: while it is open, a child
        // that exits without printing a line would leave the read waiting forever.
        close(out[1]);
        if (e != 0) {
            close(out[0]);
            pid = -1;
            return false;
        }
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
        close(out[0]);
        return port.rfind("/dev/", 0) == 0;
    }
    ~Far_end()
    {
        // Also ends a child that started but printed no usable path, as pid is positive then too.
        // The waitpid reaps it, so no zombie is left between runs.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// The driver's threads, by thread id: CPU (ns) and wake-ups, as last seen alive.
struct Thread_figures {
    long long cpu_ns = 0;
    long wakeups = 0;
};

// Walks the process's own task directory and keeps the newest figures of each thread bearing the
// driver's name. Entries stay in the map after their thread has ended, which is why callers sample
// repeatedly.
void Sample_driver_threads(std::map<int, Thread_figures>& seen)
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    while (const dirent* entry = readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        // The entries "." and ".." convert to 0 and are skipped here.
        if (tid <= 0) continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        // If the thread ended since the directory was read, the file does not open, the name stays
        // empty and the entry is passed over.
        std::getline(std::ifstream(dir + "/comm"), name);
        if (name != Driver_thread) continue;
        Thread_figures f;
        // A thread's CPU clock, named by its id (the kernel's encoding).
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
        timespec t {};
        if (clock_gettime(clock, &t) == 0) f.cpu_ns = t.tv_sec * 1000000000LL + t.tv_nsec;
        std::ifstream status(dir + "/status");
        // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line; 24 is the length
        // of the label with its colon, and atol skips the blank after it.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) f.wakeups = std::atol(line.c_str() + 24);
        // The count only grows, so a lower one means the status file could not be read as the
        // thread ended, and the earlier figures stand. A new thread starts from a zero entry, so
        // its first sample is stored.
        if (f.wakeups >= seen[tid].wakeups) seen[tid] = f;
    }
    closedir(tasks);
}

struct Figures {
    bool done = false;
    double seconds = 0;
    double host_cpu = 0;       // the whole process: worker, ticker, driver thread
    double driver_cpu = 0;     // the driver's threads
    double driver_wakeups = 0; // the driver's threads
};

// Measures one flash against a far end of its own. A failed start or open returns the default
// Figures, with done false and zero seconds.
Figures Run(const std::string& sim)
{
    // Declared first so that it is destroyed last, after the device and the transfer driver that
    // use its terminal.
    Far_end far;
    if (!far.Start(sim)) {
        std::fprintf(stderr, "serial_flash_bench: cannot start %s\n", sim.c_str());
        return {};
    }
    setenv("RAVIK_SERIAL_PORTS", far.port.c_str(), 1);
    auto device = std::make_unique<Device>();
    if (Enumerate_devices() < 1 || !Open_device(*device, 0, Loader_flavour)) {
        std::fprintf(stderr, "serial_flash_bench: cannot open %s\n", far.port.c_str());
        return {};
    }
    Flash_image image;
    // The fixed seed gives each run the same image.
    std::mt19937 random(7);
    for (uint8_t& byte : image.bytes) byte = static_cast<uint8_t>(random());
    Insert_bootloader_jump(image);

    std::map<int, Thread_figures> before, during;
    Sample_driver_threads(before); // the open's own thread, already awake
    Transfer_driver driver;
    // Sampled at each step because a thread's entry under /proc vanishes when it ends. The
    // sampling runs in this process, so its own cost is part of host_cpu.
    driver.on_step = [&](int32_t) { Sample_driver_threads(during); };
    const double cpu0 = Process_cpu_seconds();
    const auto t0 = Clock::now();
    const Transfer_driver::Ending ending = driver.Run(std::move(device), image);
    const auto t1 = Clock::now();
    const double cpu1 = Process_cpu_seconds();
    Figures f;
    f.done = ending.done;
    f.seconds = std::chrono::duration<double>(t1 - t0).count();
    f.host_cpu = cpu1 - cpu0;
    for (const auto& [tid, last] : during) {
        // A thread seen before the transfer counts only its increase: 40 wake-ups before and 640
        // at the end add 600. One that appeared later counts from zero.
        const Thread_figures first = before.count(tid) ? before[tid] : Thread_figures {};
        f.driver_cpu += double(last.cpu_ns - first.cpu_ns) / 1e9;
        f.driver_wakeups += double(last.wakeups - first.wakeups);
    }
    return f;
}

// Sorts its own copy, leaving the caller's order alone. An even count yields the upper of the
// middle two, an empty vector 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr Option Option_table[] = {
        {"sim", 0, "PROGRAM", "ravik-sim, the far end"},
        {"driver", 0, "LIBRARY", "the serial-port driver (default: libftd2xx.so by the standard search)"},
        {"help", 'h', nullptr, "this text"},
    };
    const std::string usage = "usage: serial_flash_bench --sim PROGRAM [--driver LIBRARY]\n\n" +
        Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("serial_flash_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    std::string sim, library;
    // Whatever is not "sim" lands in library, so another option in the table needs a branch of its
    // own here. If an option is repeated, the last value wins.
    for (const Given_option& g : parsed.given) (std::string(g.option->name) == "sim" ? sim : library) = g.value;
    if (sim.empty() || !parsed.operands.empty()) {
        std::fprintf(stderr, "serial_flash_bench: needs --sim and takes no operands\n%s", usage.c_str());
        return Exit_usage;
    }
    if (!(library.empty() ? Load_driver() : Load_driver_from(library.c_str()))) {
        std::fprintf(stderr, "serial_flash_bench: cannot load the driver\n");
        return Exit_setup;
    }
    constexpr int Runs = 3;
    std::vector<Figures> runs;
    for (int i = 0; i < Runs; ++i) runs.push_back(Run(sim));
    // Takes the median of one field across the runs; medians of different fields may therefore
    // come from different runs.
    const auto median = [&](double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : runs) v.push_back(f.*field);
        return Median(v);
    };
    const bool done = std::all_of(runs.begin(), runs.end(), [](const Figures& f) { return f.done; });
    const double seconds = median(&Figures::seconds);
    // The share is worked out within each run before the median is taken, pairing CPU with its own
    // elapsed time: 0.03 s over 2 s is 0.015, printed as 1.5 %. A run with zero seconds gives 0
    // instead of a division by zero.
    std::vector<double> host_share, driver_share;
    for (const Figures& f : runs) {
        host_share.push_back(f.seconds > 0 ? f.host_cpu / f.seconds : 0);
        driver_share.push_back(f.seconds > 0 ? f.driver_cpu / f.seconds : 0);
    }
    const double wakeups = median(&Figures::driver_wakeups) / Block_count;
    std::printf("Whole image (%d blocks) through the serial-port driver, ravik-sim on a pseudo-terminal\n"
                "pacing the wire at %u baud (wire time %.3f s); the median of %d runs.\n\n",
        Block_count, Baud, Flash_wire_seconds, Runs);
    std::printf("%-44s %.2f (%.2f s)\n", "elapsed / wire time", seconds / Flash_wire_seconds, seconds);
    std::printf("%-44s %.1f %%   target <= 2 %%\n", "host CPU / elapsed (the whole process)",
        Median(host_share) * 100);
    std::printf("%-44s %.1f %%\n", "  of it the driver's thread (ravik-serial)", Median(driver_share) * 100);
    std::printf("%-44s %.2f     target <= 1.2\n", "driver's thread: wake-ups per block", wakeups);
    std::printf("%-44s %s\n", "result", done ? "done" : "NO ANSWER");
    // The exit status depends only on every run having finished; missed targets do not change it.
    return done ? 0 : 1;
}
