// serve_bench: ravik-can serve relaying the simulated interface's saturated
// link (RAVIK_SIM_BAUD=500000, RAVIK_SIM_TRAFFIC=R numbered records/s) to
// 1, 4 and 16 raw-mode clients on loopback.
//
//   serve_bench PROGRAM [--seconds S] [--rate R]
//
// For each client count: frames/s each client got, frames lost or out of
// order (from the records' numbers; target: 0), and the server's CPU time per
// received frame (user + system, from /proc).
#include "exit_codes.h"
#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace ravik::tools;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    int fd = -1;
    std::string buffer;
    long frames = 0;
    long bad = 0; // lost, doubled or out of order
    long long last = -1;
};

// Server CPU time in seconds (utime + stime of /proc/PID/stat).
double Cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

bool Send_all(int fd, const std::string& text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// Reads until `expected` has come (the handshake replies).
bool Expect(int fd, const char* expected)
{
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n == ssize_t(std::strlen(expected)) && std::memcmp(buf, expected, size_t(n)) == 0;
}

int Connect(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    if (!Expect(fd, "< hi >") || !Send_all(fd, "< open ravik0 >") || !Expect(fd, "< ok >") ||
        !Send_all(fd, "< rawmode >") || !Expect(fd, "< ok >"))
        return -1;
    return fd;
}

// Counts whole frames; the record number is the first 4 data bytes, least significant first.
void Take(Client& c)
{
    size_t start = 0;
    for (;;) {
        const size_t end = c.buffer.find('>', start);
        if (end == std::string::npos) break;
        const size_t space = c.buffer.rfind(' ', end - 2);
        if (space != std::string::npos && space > start && end - space - 2 >= 8) {
            const std::string hex = c.buffer.substr(space + 1, 8);
            const unsigned long v = std::strtoul(hex.c_str(), nullptr, 16);
            const long long seq = static_cast<long long>(
                ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24));
            if (c.last >= 0 && seq != c.last + 1) ++c.bad;
            c.last = seq;
            ++c.frames;
        }
        start = end + 1;
    }
    c.buffer.erase(0, start);
}

struct Result {
    double per_client_rate;
    long bad;
    double cpu_us_per_frame;
    long min_frames, max_frames;
};

bool Run(const char* program, int clients, double seconds, const std::string& rate, Result& r)
{
    setenv("RAVIK_SIM_BAUD", "500000", 1);
    setenv("RAVIK_SIM_TRAFFIC", rate.c_str(), 1);
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {program, "serve", "--listen", "127.0.0.1:0", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    close(out[1]);
    // "ravik-can: serving ravik0 on 127.0.0.1:PORT", then "... connected".
    std::string text;
    char buf[256];
    uint16_t port = 0;
    while (text.find("connected") == std::string::npos) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, size_t(n));
    }
    const size_t colon = text.find("127.0.0.1:");
    port = uint16_t(std::atoi(text.c_str() + colon + 10));

    std::vector<Client> cs(static_cast<size_t>(clients));
    for (Client& c : cs)
        if ((c.fd = Connect(port)) < 0) return false;
    // Past the start: the first second is not counted.
    const auto warm = Clock::now() + std::chrono::seconds(1);
    const auto end =
        warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    double cpu0 = 0;
    bool counting = false;
    std::vector<pollfd> fds;
    for (Client& c : cs) fds.push_back({c.fd, POLLIN, 0});
    while (Clock::now() < end) {
        if (!counting && Clock::now() >= warm) {
            counting = true;
            cpu0 = Cpu_seconds(pid);
            for (Client& c : cs) c.frames = c.bad = 0;
        }
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < cs.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char chunk[65536];
            const ssize_t n = recv(cs[i].fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            cs[i].buffer.append(chunk, size_t(n));
            Take(cs[i]);
        }
    }
    const double cpu = Cpu_seconds(pid) - cpu0;
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    for (Client& c : cs) close(c.fd);

    long total = 0;
    r.bad = 0;
    r.min_frames = cs[0].frames;
    r.max_frames = cs[0].frames;
    for (const Client& c : cs) {
        total += c.frames;
        r.bad += c.bad;
        r.min_frames = std::min(r.min_frames, c.frames);
        r.max_frames = std::max(r.max_frames, c.frames);
    }
    r.per_client_rate = double(total) / double(clients) / seconds;
    r.cpu_us_per_frame = r.max_frames ? cpu * 1e6 / double(r.max_frames) : 0;
    return true;
}

} // namespace

constexpr Option Option_table[] = {
    {"seconds", 0, "S", "how long each client count runs (default 10)"},
    {"rate", 0, "R", "the simulated traffic's records/s (default 3000)"},
    {"help", 'h', nullptr, "this text"},
};

int main(int argc, char** argv)
{
    const std::string usage =
        "usage: serve_bench PROGRAM [--seconds S] [--rate R]\n\n" + Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("serve_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    double seconds = 10;
    int64_t records = 3000;
    for (const Given_option& g : parsed.given) {
        const bool valid = std::strcmp(g.option->name, "rate") == 0
            ? Parse_number(g.value, 1, 1000000, records)
            : Parse_seconds(g.value, seconds) && seconds > 0;
        if (!valid) {
            std::fprintf(stderr, "serve_bench: --%s needs a valid value\n%s", g.option->name, usage.c_str());
            return Exit_usage;
        }
    }
    if (parsed.operands.size() != 1) {
        std::fprintf(stderr, "serve_bench: needs the program, and only that\n%s", usage.c_str());
        return Exit_usage;
    }
    const std::string program = parsed.operands.front();
    const std::string rate = std::to_string(records);
    std::printf("ravik-can serve, simulated interface at 500000 baud asked for %s records/s, %g s each\n",
        rate.c_str(), seconds);
    std::printf("%8s %14s %14s %12s %18s\n", "clients", "frames/s each", "min..max", "lost/order",
        "server CPU/frame");
    for (int clients : {1, 4, 16}) {
        Result r {};
        if (!Run(program.c_str(), clients, seconds, rate, r)) {
            std::fprintf(stderr, "serve_bench: the run with %d clients failed\n", clients);
            return 1;
        }
        char span[40];
        std::snprintf(span, sizeof span, "%ld..%ld", r.min_frames, r.max_frames);
        std::printf(
            "%8d %14.0f %14s %12ld %15.1f us\n", clients, r.per_client_rate, span, r.bad, r.cpu_us_per_frame);
    }
    return 0;
}
