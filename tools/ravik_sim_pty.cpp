// ravik-sim: the interface's bootloader and CAN firmware on the far end of a
// pseudo-terminal, so that a serial-port driver meets a real kernel tty.
//
// The program keeps a descriptor of its own on the terminal's slave side:
// the host closes and reopens the port whenever it switches the lines, and
// without a second holder the master would see a hang-up and the terminal
// would lose its settings and buffered bytes in between.
#include "sim_config.h"
#include "sim_firmware.h"
#include "exit_codes.h"
#include "options.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace ravik::sim;
using namespace ravik::tools;

namespace {

constexpr const char* Usage =
    "usage: ravik-sim [--link PATH] [--flash FILE] [--log FILE] [--exit-after-bytes N]\n";

constexpr Option Option_table[] = {
    {"link", 0, "PATH", "also make PATH a symbolic link to the terminal"},
    {"flash", 0, "FILE", "write program memory 0x0000-0x7F3F to FILE at the end"},
    {"log", 0, "FILE", "one line a frame: the host's (\"host AC .. AD\") and the replies (\"device ..\")"},
    {"exit-after-bytes", 0, "N", "vanish once N bytes came from the host, as if unplugged"},
    {"help", 'h', nullptr, "this text"},
};

std::string Help_text()
{
    return std::string(Usage) +
        "\n"
        "Serves a simulated RAVIK interface (bootloader and CAN firmware) on a\n"
        "pseudo-terminal. The terminal's path is the first line printed; the program\n"
        "runs until interrupted (SIGINT, SIGTERM).\n"
        "\n" +
        Options_usage(Option_table) +
        "\n"
        "RAVIK_SIM_FAULT (silent, drop=N, corrupt=N, version=HHLL) applies as in the\n"
        "simulated driver; RAVIK_SIM_BAUD=rate paces the wire as there: each byte takes\n"
        "10 bit times each way, and a reply leaves once the bytes it answers and its own\n"
        "have crossed. RAVIK_SIM_LOOPBACK and RAVIK_SIM_TRAFFIC (records a second once\n"
        "connected, each frame's records due together; the log leaves their frames\n"
        "out) apply as in the simulated driver too.\n"
        "Exit status: 0 done, 1 system failure, 64 bad usage.\n";
}

constexpr size_t Read_chunk = 4096;

struct Options {
    std::string link;                  // empty: none
    std::string flash;                 // empty: none
    std::string log;                   // empty: none
    unsigned long long exit_after = 0; // 0: never
};

struct Far_end {
    int master = -1;
    int keeper = -1; // our own hold on the slave side
    int signal_pipe[2] = {-1, -1};
    Sim_firmware firmware;
    Sim_faults faults;
    Fault_counters counters;
    std::vector<uint8_t> out; // replies due, not yet written
    size_t out_done = 0;
    unsigned long long host_bytes = 0;
    std::chrono::steady_clock::time_point start;
    // The wire's pacing (RAVIK_SIM_BAUD): one byte's time, 0 for none; when
    // each direction is free again; replies that have not yet crossed.
    std::chrono::nanoseconds byte_time {0};
    std::chrono::steady_clock::time_point to_device_free, to_host_free;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> crossing;
    double traffic_rate = 0;   // records a second once connected
    uint64_t traffic_sent = 0; // records since the connect
    std::chrono::steady_clock::time_point traffic_start;
    std::FILE* log = nullptr;
    std::vector<uint8_t> host_frame; // the host's frame so far, as it came
    bool host_escape = false;
};

void Log_bytes(std::FILE* log, const char* who, const uint8_t* bytes, size_t n)
{
    std::fputs(who, log);
    for (size_t i = 0; i < n; ++i) std::fprintf(log, " %02X", bytes[i]);
    std::fputc('\n', log);
}

// The host's bytes cut into frames as the firmware reads them, for the log.
void Log_host(Far_end& f, uint8_t b)
{
    const bool plain = f.host_escape;
    f.host_escape = !plain && b == Frame_escape;
    if (!plain && b == Frame_start) f.host_frame.clear();
    f.host_frame.push_back(b);
    if (!plain && b == Frame_end) {
        if (f.host_frame.front() == Frame_start) Log_bytes(f.log, "host", f.host_frame.data(), f.host_frame.size());
        f.host_frame.clear();
    }
}

int Signal_write_end = -1;

void On_signal(int)
{
    const char c = 0;
    [[maybe_unused]] const ssize_t r = write(Signal_write_end, &c, 1);
}

// -1 when the options are good, else the exit code.
int Parse(int argc, char** argv, Options& o)
{
    Parsed_options parsed;
    if (int rc = Parse_program_options("ravik-sim", Help_text(), argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    const char* problem = parsed.operands.empty() ? nullptr : "takes no operands";
    for (const Given_option& g : parsed.given) {
        const std::string name = g.option->name;
        int64_t n = 0;
        if (name == "link") {
            o.link = g.value;
        } else if (name == "flash") {
            o.flash = g.value;
        } else if (name == "log") {
            o.log = g.value;
        } else if (!Parse_number(g.value, 1, INT64_MAX, n)) {
            problem = "--exit-after-bytes needs a number from 1";
        } else {
            o.exit_after = static_cast<unsigned long long>(n);
        }
    }
    if (!problem) return -1;
    std::fprintf(stderr, "ravik-sim: %s\n%s", problem, Help_text().c_str());
    return Exit_usage;
}

bool Fail(const char* what)
{
    std::fprintf(stderr, "ravik-sim: %s: %s\n", what, std::strerror(errno));
    return false;
}

bool Open_terminal(Far_end& f, std::string& slave)
{
    f.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (f.master < 0) return Fail("cannot open a pseudo-terminal");
    if (grantpt(f.master) != 0 || unlockpt(f.master) != 0) return Fail("cannot unlock the pseudo-terminal");
    const char* name = ptsname(f.master);
    if (!name) return Fail("cannot name the pseudo-terminal");
    slave = name;
    f.keeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (f.keeper < 0) return Fail("cannot open the terminal's slave side");
    // Raw from the start: no echo of the host's bytes back to the firmware.
    termios t {};
    if (tcgetattr(f.keeper, &t) != 0) return Fail("cannot read the terminal settings");
    cfmakeraw(&t);
    if (tcsetattr(f.keeper, TCSANOW, &t) != 0) return Fail("cannot set the terminal raw");
    if (fcntl(f.master, F_SETFL, fcntl(f.master, F_GETFL) | O_NONBLOCK) != 0)
        return Fail("cannot make the terminal non-blocking");
    return true;
}

bool Install_signals(Far_end& f)
{
    if (pipe(f.signal_pipe) != 0) return Fail("cannot create a pipe");
    for (int fd : f.signal_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    Signal_write_end = f.signal_pipe[1];
    struct sigaction sa { };
    sa.sa_handler = On_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

uint32_t Device_ms(const Far_end& f)
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - f.start).count());
}

// Replies to the host, with the faults applied: paced, each leaves once the
// wire towards the host is free after `ready`.
void Send_replies(Far_end& f, Firmware_output& replies, std::chrono::steady_clock::time_point ready, bool logged)
{
    for (Firmware_reply& r : replies) {
        if (r.bus || f.faults.silent || !Faults_apply(f.faults, f.counters, r.bytes)) continue; // one node on its bus
        if (f.log && logged) Log_bytes(f.log, "device", r.bytes.data(), r.bytes.size());
        if (f.byte_time.count() == 0) {
            f.out.insert(f.out.end(), r.bytes.begin(), r.bytes.end());
            continue;
        }
        f.to_host_free = std::max(ready, f.to_host_free) + f.byte_time * r.bytes.size();
        f.crossing.emplace_back(f.to_host_free, std::move(r.bytes));
    }
}

// Feeds host bytes to the firmware; false once the far end is to vanish.
// Paced, its replies leave once these bytes and their own have crossed.
bool Take(Far_end& f, const uint8_t* bytes, size_t n, unsigned long long exit_after)
{
    Firmware_output replies;
    const bool was_connected = f.firmware.connected;
    for (size_t i = 0; i < n; ++i) {
        if (f.log) Log_host(f, bytes[i]);
        Firmware_receive(f.firmware, bytes[i], Device_ms(f), replies);
        if (exit_after && ++f.host_bytes >= exit_after) return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!was_connected && f.firmware.connected) {
        f.traffic_start = now;
        f.traffic_sent = 0;
    }
    f.to_device_free = std::max(now, f.to_device_free) + f.byte_time * n;
    Send_replies(f, replies, f.to_device_free, true);
    return true;
}

// Traffic records due by now, in frames of up to Records_per_frame; the
// milliseconds until the next frame's records are all due (-1: none).
int Traffic(Far_end& f)
{
    if (f.traffic_rate <= 0 || !f.firmware.connected) return -1;
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const double elapsed = duration<double>(now - f.traffic_start).count();
    const uint64_t due = static_cast<uint64_t>(elapsed * f.traffic_rate);
    Firmware_output replies;
    while (due >= f.traffic_sent + Records_per_frame) {
        Firmware_traffic(f.firmware, Records_per_frame, Device_ms(f), replies);
        f.traffic_sent += Records_per_frame;
    }
    Send_replies(f, replies, now, false);
    const double next = double(f.traffic_sent + Records_per_frame) / f.traffic_rate;
    return static_cast<int>(std::ceil((next - elapsed) * 1000.0));
}

// Moves the replies that have crossed to the bytes to write; the time until
// the next one has, as poll's time-out (none: null).
const timespec* Crossed(Far_end& f, timespec& left)
{
    const auto now = std::chrono::steady_clock::now();
    while (!f.crossing.empty() && f.crossing.front().first <= now) {
        f.out.insert(f.out.end(), f.crossing.front().second.begin(), f.crossing.front().second.end());
        f.crossing.pop_front();
    }
    if (f.crossing.empty()) return nullptr;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(f.crossing.front().first - now);
    left.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    left.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    return &left;
}

// Serves until a signal or the vanishing point; false on a system failure.
bool Serve(Far_end& f, unsigned long long exit_after)
{
    uint8_t buf[Read_chunk];
    for (;;) {
        timespec left {};
        const timespec* timeout = Crossed(f, left);
        // The next traffic frame, when it is due sooner.
        if (const int ms = Traffic(f); ms >= 0) {
            const timespec traffic {ms / 1000, (ms % 1000) * 1000000L};
            if (!timeout || traffic.tv_sec < timeout->tv_sec ||
                (traffic.tv_sec == timeout->tv_sec && traffic.tv_nsec < timeout->tv_nsec)) {
                left = traffic;
                timeout = &left;
            }
        }
        pollfd p[2] = {{f.master, short(POLLIN | (f.out_done < f.out.size() ? POLLOUT : 0)), 0},
            {f.signal_pipe[0], POLLIN, 0}};
        if (ppoll(p, 2, timeout, nullptr) < 0) {
            if (errno == EINTR) continue;
            return Fail("poll");
        }
        if (p[1].revents) return true;
        if (p[0].revents & POLLIN) {
            const ssize_t r = read(f.master, buf, sizeof buf);
            if (r > 0 && !Take(f, buf, size_t(r), exit_after)) return true;
            if (r < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return Fail("read");
        }
        if ((p[0].revents & POLLOUT) && f.out_done < f.out.size()) {
            const ssize_t w = write(f.master, f.out.data() + f.out_done, f.out.size() - f.out_done);
            if (w > 0) f.out_done += size_t(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return Fail("write");
            if (f.out_done == f.out.size()) {
                f.out.clear();
                f.out_done = 0;
            }
        }
        // With our own slave descriptor open the master is never hung up;
        // should it be, wait instead of spinning on the event.
        if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLIN)) poll(nullptr, 0, 20);
    }
}

bool Write_flash(const Far_end& f, const char* path)
{
    std::FILE* out = std::fopen(path, "wb");
    if (!out) return Fail("cannot write the flash file");
    const bool ok =
        std::fwrite(f.firmware.memory.data(), 1, f.firmware.memory.size(), out) == f.firmware.memory.size();
    return std::fclose(out) == 0 && ok ? true : Fail("cannot write the flash file");
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (int rc = Parse(argc, argv, o); rc >= 0) return rc;
    auto f = std::make_unique<Far_end>(); // the firmware's memory is large
    const Sim_config config = Config_read([](const char* name) -> const char* { return std::getenv(name); });
    f->faults = config.faults;
    if (config.baud > 0) f->byte_time = std::chrono::nanoseconds(10'000'000'000LL / config.baud);
    Firmware_init(f->firmware, config.faults.version.value_or(Firmware_version), config.loopback);
    f->start = std::chrono::steady_clock::now();
    f->traffic_rate = config.traffic_rate;
    if (!o.log.empty()) {
        f->log = std::fopen(o.log.c_str(), "w");
        if (!f->log) return Fail("cannot write the log"), 1;
        setvbuf(f->log, nullptr, _IOLBF, 0);
    }

    std::string slave;
    if (!Install_signals(*f) || !Open_terminal(*f, slave)) return 1;
    if (!o.link.empty()) {
        unlink(o.link.c_str());
        if (symlink(slave.c_str(), o.link.c_str()) != 0) return Fail("cannot create the link"), 1;
    }
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);

    bool ok = Serve(*f, o.exit_after);
    // The host sees the port hang up here.
    close(f->master);
    close(f->keeper);
    if (!o.link.empty()) unlink(o.link.c_str());
    if (!o.flash.empty()) ok = Write_flash(*f, o.flash.c_str()) && ok;
    if (f->log && std::fclose(f->log) != 0) ok = false;
    return ok ? Exit_ok : 1;
}
