// serve_bench: ravik-can serve relaying the simulated interface's saturated
// link (RAVIK_SIM_BAUD=500000, RAVIK_SIM_TRAFFIC=R numbered records/s) to
// 1, 4 and 16 raw-mode clients on loopback.
//
//   serve_bench PROGRAM [--seconds S] [--rate R]
//   serve_bench PROGRAM --soak S [--warm-up S] [--send F] [--rate R]
//
// For each client count: frames/s each client got, frames lost or out of
// order (from the records' numbers; target: 0), and the server's CPU time per
// received frame (user + system, from /proc).
//
// --soak: one long run with 4 clients that also send F numbered frames/s each
// (the interface returns them; every other client gets them), the server's resident memory
// sampled every second. Targets: growth after the warm-up <= 1 MiB, no
// record or sent frame lost.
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

constexpr int Soak_clients = 4;
constexpr unsigned long Sent_id = 0x700; // client i sends on Sent_id + i

struct Client {
    int fd = -1;
    std::string buffer;
    long frames = 0;
    long bad = 0; // lost, doubled or out of order
    long long last = -1;
    // Frames sent by each soak client as this one got them back.
    long long last_sent[Soak_clients] = {-1, -1, -1, -1};
    long bad_sent = 0;
    long long sent = 0; // frames this client sent
};

// The server's resident set in KiB (VmRSS of /proc/PID/status), 0 if unknown.
long Rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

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

// Counts whole frames; the number is the first 4 data bytes, least significant
// first: the record's, or a soak client's sent frame's (by its identifier).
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
            const size_t id_at = c.buffer.find("frame ", start);
            const unsigned long id =
                id_at < end ? std::strtoul(c.buffer.c_str() + id_at + 6, nullptr, 16) : 0;
            if (id >= Sent_id && id < Sent_id + Soak_clients) {
                long long& last = c.last_sent[id - Sent_id];
                if (seq != last + 1) ++c.bad_sent;
                last = seq;
            } else {
                if (c.last >= 0 && seq != c.last + 1) ++c.bad;
                c.last = seq;
                ++c.frames;
            }
        }
        start = end + 1;
    }
    c.buffer.erase(0, start);
}

// Soak client i's next numbered frame.
std::string Sent_frame(int i, long long n)
{
    char text[64];
    const auto v = static_cast<unsigned long>(n);
    std::snprintf(text, sizeof text, "< send %lX 8 %02lX %02lX %02lX %02lX 5A 5A 5A 5A >", Sent_id + i,
        v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) & 0xFF);
    return text;
}

// Reads whatever the clients have and counts it; false when one is gone.
bool Receive(std::vector<Client>& cs, std::vector<pollfd>& fds, int timeout_ms)
{
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return true;
    for (size_t i = 0; i < cs.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char chunk[65536];
        const ssize_t n = recv(cs[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        cs[i].buffer.append(chunk, size_t(n));
        Take(cs[i]);
    }
    return true;
}

struct Server {
    pid_t pid = 0;
    int out = -1; // its standard output
    uint16_t port = 0;
};

// ravik-can serve on a free loopback port, once it says the link is connected.
bool Start(const char* program, const std::string& rate, Server& server)
{
    setenv("RAVIK_SIM_BAUD", "500000", 1);
    setenv("RAVIK_SIM_TRAFFIC", rate.c_str(), 1);
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Every client comes from 127.0.0.1: as many from one address as the largest run has.
    const char* argv[] = {program, "serve", "--listen", "127.0.0.1:0", "--max-per-peer", "16", nullptr};
    const int spawned =
        posix_spawn(&server.pid, program, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    server.out = out[0];
    if (spawned != 0) return false;
    // "ravik-can: serving ravik0 on 127.0.0.1:PORT", then "... connected".
    std::string text;
    char buf[256];
    while (text.find("connected") == std::string::npos) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, size_t(n));
    }
    const size_t colon = text.find("127.0.0.1:");
    server.port = uint16_t(std::atoi(text.c_str() + colon + 10));
    return true;
}

void Stop(Server& server, std::vector<Client>& cs)
{
    if (server.pid > 0) {
        kill(server.pid, SIGINT);
        int status = 0;
        waitpid(server.pid, &status, 0);
    }
    if (server.out >= 0) close(server.out);
    for (Client& c : cs)
        if (c.fd >= 0) close(c.fd);
}

struct Result {
    double per_client_rate;
    long bad;
    double cpu_us_per_frame;
    long min_frames, max_frames;
};

bool Run(const char* program, int clients, double seconds, const std::string& rate, Result& r)
{
    Server server;
    std::vector<Client> cs(static_cast<size_t>(clients));
    bool ok = Start(program, rate, server);
    for (Client& c : cs)
        if (ok && (c.fd = Connect(server.port)) < 0) ok = false;
    if (!ok) {
        Stop(server, cs);
        return false;
    }
    const pid_t pid = server.pid;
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
        if (!Receive(cs, fds, 100)) {
            Stop(server, cs);
            return false;
        }
    }
    const double cpu = Cpu_seconds(pid) - cpu0;
    Stop(server, cs);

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

struct Soak_settings {
    double seconds;
    double warm_up_s;
    double send_rate; // frames/s each client sends
    std::string rate;
};

// The long run: 4 clients receiving the saturated link and sending, the
// server's memory sampled. Returns the exit code: 1 when the run broke off.
int Soak(const char* program, const Soak_settings& s)
{
    std::printf("soak: ravik-can serve, 4 raw-mode clients, simulated interface at 500000 baud asked for %s "
                "records/s, each client sending %g frames/s; %g s, the first %g s warm-up\n",
        s.rate.c_str(), s.send_rate, s.seconds, s.warm_up_s);
    Server server;
    std::vector<Client> cs(Soak_clients);
    bool ok = Start(program, s.rate, server);
    for (Client& c : cs)
        if (ok && (c.fd = Connect(server.port)) < 0) ok = false;
    std::vector<pollfd> fds;
    for (Client& c : cs) fds.push_back({c.fd, POLLIN, 0});
    const auto start = Clock::now();
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const auto warm = start + seconds(s.warm_up_s);
    const auto end = start + seconds(s.seconds);
    auto next_sample = start;
    long rss_start = Rss_kib(server.pid), rss_warm = 0, rss_max = 0, rss_last = 0;
    while (ok && Clock::now() < end) {
        const auto now = Clock::now();
        // Every client's frames due by now, as numbered frames.
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const auto due = static_cast<long long>(elapsed * s.send_rate);
        for (int i = 0; i < Soak_clients && ok; ++i)
            for (Client& c = cs[size_t(i)]; c.sent < due && ok; ++c.sent)
                ok = Send_all(c.fd, Sent_frame(i, c.sent));
        if (now >= next_sample) {
            rss_last = Rss_kib(server.pid);
            if (now >= warm && rss_warm == 0) rss_warm = rss_last;
            if (rss_warm) rss_max = std::max(rss_max, rss_last);
            const double t = std::chrono::duration<double>(now - start).count();
            if (long(t) % 60 == 0 && t >= 1)
                std::printf(
                    "  %5.0f s: server RSS %ld KiB, records to client 1: %ld\n", t, rss_last, cs[0].frames);
            std::fflush(stdout);
            next_sample += std::chrono::seconds(1);
        }
        ok = ok && Receive(cs, fds, 10);
    }
    // The last sent frames come back within the link's latency.
    const auto drain = Clock::now() + std::chrono::seconds(2);
    while (ok && Clock::now() < drain) ok = Receive(cs, fds, 50);
    const long rss_end = Rss_kib(server.pid);
    Stop(server, cs);
    if (!ok) {
        std::fprintf(stderr, "serve_bench: the soak failed (server or client gone)\n");
        return 1;
    }
    if (rss_warm <= 0) {
        std::fprintf(stderr, "serve_bench: the server's memory could not be read after the warm-up\n");
        return 1;
    }
    long lost_records = 0, lost_sent = 0, min_frames = cs[0].frames;
    for (size_t k = 0; k < cs.size(); ++k) {
        const Client& c = cs[k];
        lost_records += c.bad;
        lost_sent += c.bad_sent;
        min_frames = std::min(min_frames, c.frames);
        // Every other client's frames; a sender does not get its own back.
        for (int i = 0; i < Soak_clients; ++i)
            if (size_t(i) != k && c.last_sent[i] != cs[size_t(i)].sent - 1)
                ++lost_sent; // the tail never came back
    }
    const long growth = rss_max - rss_warm;
    std::printf("  records to each client: at least %ld (%.0f/s); frames sent: %lld per client\n", min_frames,
        double(min_frames) / s.seconds, cs[0].sent);
    std::printf("  lost or out of order: %ld records, %ld sent frames (target 0)\n", lost_records, lost_sent);
    std::printf(
        "  server RSS: %ld KiB at start, %ld KiB after the warm-up, at most %ld KiB after, %ld KiB at "
        "the end\n",
        rss_start, rss_warm, rss_max, rss_end);
    std::printf("  growth after the warm-up: %ld KiB (target <= 1024 KiB)\n", growth);
    return 0;
}

} // namespace

constexpr Option Option_table[] = {
    {"seconds", 0, "S", "how long each client count runs (default 10)"},
    {"rate", 0, "R", "the simulated traffic's records/s (default 3000)"},
    {"soak", 0, "S", "one run of S seconds with 4 sending clients, memory sampled"},
    {"warm-up", 0, "S", "the soak's start not counted for memory (default 60, at most a fifth of it)"},
    {"send", 0, "F", "frames/s each soak client sends (default 50)"},
    {"help", 'h', nullptr, "this text"},
};

int main(int argc, char** argv)
{
    const std::string usage = "usage: serve_bench PROGRAM [--seconds S] [--rate R]\n"
                              "       serve_bench PROGRAM --soak S [--warm-up S] [--send F] [--rate R]\n\n" +
        Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("serve_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    double seconds = 10, soak = 0, warm_up = -1;
    int64_t records = 3000, send = 50;
    for (const Given_option& g : parsed.given) {
        const std::string name = g.option->name;
        bool valid = false;
        if (name == "rate")
            valid = Parse_number(g.value, 1, 1000000, records);
        else if (name == "send")
            valid = Parse_number(g.value, 0, 1000, send);
        else if (name == "soak")
            valid = Parse_seconds(g.value, soak) && soak > 0;
        else if (name == "warm-up")
            valid = Parse_seconds(g.value, warm_up) && warm_up >= 0;
        else
            valid = Parse_seconds(g.value, seconds) && seconds > 0;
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
    if (soak > 0)
        return Soak(program.c_str(),
            {soak, warm_up >= 0 ? std::min(warm_up, soak) : std::min(60.0, soak / 5), double(send), rate});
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
