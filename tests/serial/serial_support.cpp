/*
 * Gives the serial tests a pseudo-terminal, a reading of its kernel settings, and child programs
 * with a controlled environment. Child and Far_end both launch through Spawn, and both end in
 * Wait_pid or Kill. The pid field carries the state between these calls: above zero it is a child
 * still to be reaped, and reaping sets it to -1, so a later wait or the destructor does nothing.
 * Far_end::Start has to succeed before port names a terminal that can be opened.
 */
#include "serial_support.h"

#include "eventually.h"
#include "sim_environment.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// Waits for a child without blocking forever: waitpid is looked at until it ends.
int Wait_pid(pid_t& pid, double timeout_s)
{
    // waitpid and kill read 0 and negative numbers as process groups or as every process, so such
    // a pid must not reach them.
    if (pid <= 0) return -1;
    int status = 0;
    pid_t r = 0;
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout_s));
    // waitpid gives 0 while the child runs, its pid once it has ended and -1 on an error; the last
    // two both end the polling.
    if (!test_support::Eventually([&] { return (r = waitpid(pid, &status, WNOHANG)) != 0; }, limit)) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait is short, and it leaves no zombie
        // behind.
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    pid = -1;
    if (r < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

void Kill(pid_t& pid)
{
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
}

// environ with the given NAME=value settings replacing or adding entries;
// the simulator's own variables only from those settings, never the caller's.
std::vector<std::string> Environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = test_support::Is_sim_variable_entry(entry);
        // Compares names up to and including '=': PATH=/x replaces PATH=/bin but leaves PATHEXT=a.
        // Each setting must contain '=', since without one the compared prefix is empty and
        // matches every entry.
        for (const std::string& x : extra)
            replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The result points into the strings and ends with the null that posix_spawn expects, so the
// strings must outlive it unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
    posix_spawn_file_actions_t* actions)
{
    std::vector<std::string> env = Environment(extra_env);
    std::vector<char*> args = Pointers(argv), envp = Pointers(env);
    pid_t pid = -1;
    // args[0] is taken as a path, with no search through PATH.
    if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
}

} // namespace

std::string Build_dir()
{
    const char* d = std::getenv("RAVIK_BUILD_DIR");
    return d ? d : ".";
}

std::string Temp_dir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so pattern then holds the real name; on failure the
    // result is empty.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ravik-serial-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

Pty::Pty()
{
    // O_CLOEXEC keeps spawned programs from holding the master open, so Close_master really hangs
    // up the terminal.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return;
    // The slave cannot be opened until it is unlocked. A failure leaves master at -1 and slave
    // empty.
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        Close_master();
        return;
    }
    slave = ptsname(master);
}

Pty::~Pty() { Close_master(); }

void Pty::Close_master()
{
    if (master >= 0) close(master);
    master = -1;
}

Terminal_view Terminal_settings(int master)
{
    Terminal_view v;
    // termios2 holds the speeds as plain numbers, so rates without a Bxxx constant can be read
    // too.
    struct termios2 t { };
    if (ioctl(master, TCGETS2, &t) != 0) return v;
    v.ok = true;
    v.out_speed = t.c_ospeed;
    v.in_speed = t.c_ispeed;
    // Five and six data bits both come out as 0.
    v.data_bits = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : 0;
    v.two_stop = t.c_cflag & CSTOPB;
    v.parity = t.c_cflag & PARENB;
    v.odd = t.c_cflag & PARODD;
    // With this flag, odd means mark parity and not odd means space parity.
    v.mark_space = t.c_cflag & CMSPAR;
    v.rts_cts = t.c_cflag & CRTSCTS;
    v.xon_xoff = t.c_iflag & IXON;
    v.hangup_on_close = t.c_cflag & HUPCL;
    v.raw = !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_oflag & OPOST) &&
        !(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK));
    return v;
}

bool Write_all(int fd, const uint8_t* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

std::vector<uint8_t> Read_exactly(int fd, size_t n, int timeout_ms)
{
    std::vector<uint8_t> got;
    uint8_t buf[512];
    while (got.size() < n) {
        pollfd p {fd, POLLIN, 0};
        // The time limit starts again for each poll. A hangup with data still queued also reports
        // POLLIN, so that data is read first.
        if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) break;
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

Child::~Child() { Kill(pid); }

bool Child::Start(
    const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output_file)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error duplicates the opened file and shares its offset, so the two streams do not
    // overwrite each other; the open has to come first.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid = Spawn(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid > 0;
}

int Child::Wait(double timeout_s) { return Wait_pid(pid, timeout_s); }

Far_end::~Far_end() { Kill(pid); }

bool Far_end::Start(const std::vector<std::string>& args)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv {Build_dir() + "/bin/ravik-sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = Spawn(argv, {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // Unless this copy is closed, read would not see the end of the pipe when the program dies
    // before printing a line.
    close(out[1]);
    // The first line is the terminal's path.
    std::string line;
    char c;
    while (pid > 0) {
        pollfd p {out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    close(out[0]);
    // On failure pid may still be a live child, which Stop, Wait or the destructor reaps.
    port = line;
    return pid > 0 && !port.empty();
}

int Far_end::Stop()
{
    if (pid > 0) kill(pid, SIGTERM);
    // A program that ignores SIGTERM for 20 seconds is killed and gives -1.
    return Wait_pid(pid, 20);
}

int Far_end::Wait(double timeout_s) { return Wait_pid(pid, timeout_s); }

std::string Read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
