// ravik-can attach on Linux: the tty set up, the can_ravik line discipline
// set on it, the network device named, the tty held until a signal or a
// hang-up.
#include "ravik_can_attach.h"

#include "exit_codes.h"

#include <asm/termbits.h> // termios2, BOTHER: any baud rate
#include <fcntl.h>
#include <linux/serial.h>
#include <net/if.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace ravik::tools {

namespace {

constexpr int Development_ldisc = 29; // N_DEVELOPMENT, can_ravik's default
constexpr int Tty_ldisc = 0;          // N_TTY
constexpr const char* Ldisc_parameter = "/sys/module/can_ravik/parameters/ldisc";
constexpr unsigned Baud = 500000;
constexpr unsigned Event_char = 0x1AD; // the frame end byte 0xAD, enabled

int Signal_pipe[2] = {-1, -1};

void On_signal(int)
{
    const char c = 0;
    [[maybe_unused]] const ssize_t r = write(Signal_pipe[1], &c, 1);
}

int Fail(const Attach_options& o, const std::string& what)
{
    std::fprintf(stderr, "ravik-can attach: %s: %s\n", o.tty.c_str(), what.c_str());
    return Exit_setup;
}

std::string Why_open_failed(int e)
{
    switch (e) {
    case ENOENT: return "no such tty";
    case EACCES:
    case EPERM: return "not permitted to open it (the dialout group, or root)";
    case EBUSY: return "busy: another program holds it";
    default: return std::string("cannot open it: ") + std::strerror(e);
    }
}

// The line discipline number the loaded module registered; -1 when no
// can_ravik module is loaded.
int Module_ldisc()
{
    std::ifstream in(Ldisc_parameter);
    int n = -1;
    if (!(in >> n)) return -1;
    return n;
}

// The serial driver's settings: 500000 baud 8N1, raw, no flow control, the
// lines left as they are at close (the module sets and clears them).
bool Configure(int fd)
{
    struct termios2 t { };
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = Baud;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &t) != 0) return false;
    struct serial_struct info { };
    if (ioctl(fd, TIOCGSERIAL, &info) == 0 && !(info.flags & ASYNC_LOW_LATENCY)) {
        info.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &info); // a driver without the flag still works
    }
    return true;
}

// The FTDI chip's event character, through ftdi_sio's sysfs file (root's).
void Set_event_char(int fd)
{
    struct stat st { };
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return;
    const std::string file = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
        std::to_string(minor(st.st_rdev)) + "/device/event_char";
    std::ofstream out(file);
    if (out) out << Event_char << "\n";
}

bool Rename(const std::string& from, const std::string& to, std::string& problem)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        problem = std::string("cannot rename the device: ") + std::strerror(errno);
        return false;
    }
    struct ifreq r { };
    std::strncpy(r.ifr_name, from.c_str(), IFNAMSIZ - 1);
    std::strncpy(r.ifr_newname, to.c_str(), IFNAMSIZ - 1);
    const bool ok = ioctl(s, SIOCSIFNAME, &r) == 0;
    if (!ok) {
        problem = "cannot rename " + from + " to " + to + ": " +
            (errno == EEXIST ? std::string("the name is taken") : std::strerror(errno));
    }
    close(s);
    return ok;
}

void Detach(int fd)
{
    int n = Tty_ldisc;
    ioctl(fd, TIOCSETD, &n);
}

// Holds the tty until a signal (0) or a hang-up (1).
int Hold(int fd, const std::string& name, bool quiet)
{
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {Signal_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Exit_setup;
        }
        if (p[1].revents) return Exit_ok;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            if (!quiet) std::fprintf(stderr, "ravik-can attach: the interface was unplugged: %s is gone\n", name.c_str());
            return Exit_link;
        }
        // Nothing else wakes a tty under the discipline; should it, do not spin.
        poll(nullptr, 0, 100);
    }
}

} // namespace

int Attach_platform_main(const Attach_options& o)
{
    const int fd = open(o.tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(o, Why_open_failed(errno));
    if (!isatty(fd)) {
        close(fd);
        return Fail(o, "not a tty");
    }
    // The serial driver's own lock and the tty's exclusive flag: neither
    // this driver nor any other program shares the interface.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return Fail(o, Why_open_failed(EBUSY));
    }
    int ldisc = Module_ldisc();
    int current = -1;
    if (ioctl(fd, TIOCGETD, &current) == 0 && current != Tty_ldisc) {
        close(fd);
        return Fail(o, current == (ldisc < 0 ? Development_ldisc : ldisc)
                ? "busy: already attached to can_ravik"
                : "busy: another line discipline (" + std::to_string(current) + ") is set on it");
    }
    ioctl(fd, TIOCEXCL);
    if (!Configure(fd)) {
        const int e = errno;
        close(fd);
        return Fail(o, std::string("cannot set the tty up: ") + std::strerror(e));
    }
    Set_event_char(fd);

    // Without the module loaded, the kernel loads it for root by its alias.
    if (ldisc < 0) ldisc = Development_ldisc;
    if (ioctl(fd, TIOCSETD, &ldisc) != 0) {
        const int e = errno;
        close(fd);
        if (e == EPERM || e == EACCES) return Fail(o, "not permitted: attaching needs CAP_NET_ADMIN (root)");
        if (e == EINVAL && Module_ldisc() < 0)
            return Fail(o, "the can_ravik module is not loaded (modprobe can_ravik)");
        return Fail(o, "the line discipline " + std::to_string(ldisc) + " was refused: " + std::strerror(e));
    }
    char name[IFNAMSIZ] = {};
    if (ioctl(fd, SIOCGIFNAME, name) != 0) {
        const int e = errno;
        Detach(fd);
        close(fd);
        return Fail(o, std::string("the line discipline named no device: ") + std::strerror(e));
    }
    std::string device = name;
    if (!o.name.empty() && o.name != device) {
        std::string problem;
        if (!Rename(device, o.name, problem)) {
            Detach(fd);
            close(fd);
            return Fail(o, problem);
        }
        device = o.name;
    }

    if (pipe2(Signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Detach(fd);
        close(fd);
        return Fail(o, std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    struct sigaction sa { };
    sa.sa_handler = On_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);

    std::printf("%s\n", device.c_str());
    std::fflush(stdout);
    if (o.daemon) {
        const pid_t pid = fork();
        if (pid < 0) {
            Detach(fd);
            return Fail(o, std::string("cannot go into the background: ") + std::strerror(errno));
        }
        if (pid > 0) _exit(Exit_ok); // the child holds the tty
        setsid();
        if (chdir("/") != 0) { /* stays where it was */ }
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            for (int std_fd = 0; std_fd <= 2; ++std_fd) dup2(null, std_fd);
            close(null);
        }
    }
    const int rc = Hold(fd, device, o.daemon);
    if (rc == Exit_ok) Detach(fd); // the device goes away with the discipline
    close(fd);
    return rc;
}

} // namespace ravik::tools
