// Linux serial ports: sysfs for the listing, termios2 for the line settings
// (any baud rate through BOTHER), modem-control ioctls for DTR and RTS.
// <termios.h> is not used: its struct clashes with the kernel's termios2.
#include "serial_port.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace ravik::serial {

namespace fs = std::filesystem;

namespace {

constexpr const char* Ftdi_vendor = "0403";
constexpr size_t Description_max = 63; // the node's field holds 64 with the NUL
constexpr size_t Serial_max = 15;

// Chip type by the high byte of bcdDevice, numbered as the D2XX driver does.
struct Chip_row {
    uint8_t release;
    uint32_t type;
};
constexpr Chip_row Chip_types[] = {
    {0x02, 1},
    {0x04, 0},
    {0x05, 4},
    {0x06, 5},
    {0x07, 6},
    {0x08, 7},
    {0x09, 8},
    {0x10, 9},
};

std::string Read_line(const fs::path& file)
{
    std::ifstream in(file);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

uint32_t Hex(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16)); }

// Fills the USB details of the tty `name` from sysfs; false if it is no USB port.
bool Usb_details(const fs::path& root, const std::string& name, Port_info& info, std::string& vendor)
{
    std::error_code ec;
    const fs::path port_dir = fs::canonical(root / "class" / "tty" / name / "device", ec);
    if (ec) return false;
    std::string interface_number;
    fs::path dir = port_dir;
    for (int up = 0; up < 8 && dir.has_relative_path(); ++up, dir = dir.parent_path()) {
        if (interface_number.empty() && fs::exists(dir / "bInterfaceNumber", ec))
            interface_number = Read_line(dir / "bInterfaceNumber");
        if (!fs::exists(dir / "idVendor", ec)) continue;
        vendor = Read_line(dir / "idVendor");
        info.id = Hex(vendor) << 16 | Hex(Read_line(dir / "idProduct"));
        const uint32_t release = Hex(Read_line(dir / "bcdDevice")) >> 8;
        for (const Chip_row& r : Chip_types)
            if (r.release == release) info.type = r.type;
        info.description = Read_line(dir / "product");
        info.serial = Read_line(dir / "serial");
        // Multi-port chips: one port per interface, told apart by a letter.
        if (Hex(Read_line(dir / "bNumInterfaces")) > 1 && !interface_number.empty()) {
            const std::string letter(1, char('A' + Hex(interface_number) % 26));
            info.description += " " + letter;
            if (!info.serial.empty()) info.serial += letter;
        }
        if (fs::exists(port_dir / "latency_timer", ec) || fs::exists(port_dir / "event_char", ec))
            info.sysfs_dir = port_dir.string();
        return true;
    }
    return false;
}

void Trim_fields(Port_info& info)
{
    if (info.description.empty()) info.description = info.path;
    if (info.description.size() > Description_max) info.description.resize(Description_max);
    if (info.serial.size() > Serial_max) info.serial.resize(Serial_max);
}

// ttyUSB2 before ttyUSB10.
bool Tty_order(const std::string& a, const std::string& b)
{
    const auto split = [](const std::string& s) {
        size_t i = s.size();
        while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
        return std::pair(s.substr(0, i), i < s.size() ? std::strtoul(s.c_str() + i, nullptr, 10) : 0ul);
    };
    return split(a) < split(b);
}

int Errno_or(int fallback) { return errno ? errno : fallback; }

// A read or write that moved nothing: only busy (EAGAIN, EINTR) is no failure;
// EIO says the port hung up.
int Transfer_error() { return errno == EAGAIN || errno == EINTR ? 0 : Errno_or(EIO); }

int Real_serial_ioctl(int fd, unsigned long request, serial_struct* info)
{
    return ioctl(fd, request, info) == 0 ? 0 : Errno_or(EIO);
}

int Real_write_attribute(const std::string& sysfs_dir, const char* name, const std::string& text)
{
    if (sysfs_dir.empty()) return ENOENT;
    const int fd = open((fs::path(sysfs_dir) / name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Errno_or(EIO);
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    const int e = ok ? 0 : Errno_or(EIO);
    close(fd);
    return e;
}

constexpr Port_kernel Real_kernel = {Real_serial_ioctl, Real_write_attribute};
std::atomic<const Port_kernel*> Kernel {&Real_kernel};

} // namespace

std::vector<Port_info> Ports_scan(const std::string& sysfs_root)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(sysfs_root) / "class" / "tty", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("ttyUSB", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), Tty_order);
    std::vector<Port_info> ports;
    for (const std::string& name : names) {
        Port_info info;
        std::string vendor;
        if (!Usb_details(sysfs_root, name, info, vendor) || vendor != Ftdi_vendor) continue;
        info.path = "/dev/" + name;
        Trim_fields(info);
        ports.push_back(std::move(info));
    }
    return ports;
}

bool Port_describe(const std::string& sysfs_root, const std::string& path, Port_info& info)
{
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    info = Port_info {};
    info.path = path;
    std::string vendor;
    const fs::path real = fs::canonical(path, ec);
    if (!ec) Usb_details(sysfs_root, real.filename().string(), info, vendor);
    Trim_fields(info);
    return true;
}

int Port_open(const char* path, int& fd)
{
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Errno_or(EIO);
    // flock keeps out other users of flock (and a second open in this
    // process); TIOCEXCL keeps out everyone else but root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno == EWOULDBLOCK ? EBUSY : Errno_or(EIO);
        close(fd);
        fd = -1;
        return e;
    }
    ioctl(fd, TIOCEXCL); // not every file is a terminal; Port_configure tells
    return 0;
}

void Port_close(int fd)
{
    // The flag belongs to the tty, not to this descriptor: drop it so that
    // the next open (ours included) is not refused.
    ioctl(fd, TIOCNXCL);
    close(fd);
}

int Port_configure(int fd, const Port_settings& s)
{
    struct termios2 t { };
    if (ioctl(fd, TCGETS2, &t) != 0) return Errno_or(EIO);
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // HUPCL off: closing leaves DTR and RTS as they are, as the chip keeps them.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT) | (s.bits == 7 ? CS7 : CS8);
    if (s.stop == 2) t.c_cflag |= CSTOPB;
    if (s.parity != 0) t.c_cflag |= PARENB;
    if (s.parity == 1 || s.parity == 3) t.c_cflag |= PARODD;
    if (s.parity >= 3) t.c_cflag |= CMSPAR;
    if (s.flow == 0x0100) t.c_cflag |= CRTSCTS;
    if (s.flow == 0x0400) {
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = s.xon;
        t.c_cc[VSTOP] = s.xoff;
    }
    // With VMIN 1 a non-blocking read of an empty port says EAGAIN, so that
    // a read of 0 bytes can only mean the port was hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_ispeed = t.c_ospeed = s.baud;
    if (ioctl(fd, TCSETS2, &t) != 0) return Errno_or(EIO);
    return 0;
}

int Port_set_line(int fd, Port_line line, bool on)
{
    int bits = line == Port_line::dtr ? TIOCM_DTR : TIOCM_RTS;
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return 0;
    // Pseudo-terminals and the like have no modem lines.
    return errno == ENOTTY || errno == EINVAL ? 0 : Errno_or(EIO);
}

int Port_available(int fd, uint32_t& count)
{
    // A hung-up port may still answer FIONREAD with 0: ask poll first.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return EIO;
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return Errno_or(EIO);
    count = n > 0 ? static_cast<uint32_t>(n) : 0;
    return 0;
}

int Port_purge(int fd, bool receive, bool transmit)
{
    if (!receive && !transmit) return 0;
    const int which = receive && transmit ? TCIOFLUSH : receive ? TCIFLUSH : TCOFLUSH;
    return ioctl(fd, TCFLSH, which) == 0 ? 0 : Errno_or(EIO);
}

int Port_read(int fd, uint8_t* data, size_t n, size_t& got)
{
    got = 0;
    const ssize_t r = read(fd, data, n);
    if (r > 0) {
        got = static_cast<size_t>(r);
        return 0;
    }
    if (r == 0) return EIO; // hung up
    return Transfer_error();
}

int Port_write(int fd, const uint8_t* data, size_t n, size_t& done)
{
    done = 0;
    const ssize_t r = write(fd, data, n);
    if (r >= 0) {
        done = static_cast<size_t>(r);
        return 0;
    }
    return Transfer_error();
}

int Port_wait(int fd, int wake, bool for_write, int timeout_ms)
{
    struct pollfd p[2] = {{fd, short(for_write ? POLLOUT : POLLIN), 0}, {wake, POLLIN, 0}};
    const int r = poll(p, 2, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0) return errno == EINTR ? 0 : Errno_or(EIO);
    if (p[1].revents) return ECANCELED;
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return EIO;
    return r == 0 ? ETIMEDOUT : 0;
}

int Port_set_low_latency(int fd, bool on)
{
    const Port_kernel& k = *Kernel.load();
    struct serial_struct info { };
    if (const int e = k.serial_ioctl(fd, TIOCGSERIAL, &info)) return e;
    if (((info.flags & ASYNC_LOW_LATENCY) != 0) == on) return 0;
    info.flags = on ? info.flags | ASYNC_LOW_LATENCY : info.flags & ~ASYNC_LOW_LATENCY;
    return k.serial_ioctl(fd, TIOCSSERIAL, &info);
}

int Port_set_latency(const std::string& sysfs_dir, uint8_t ms)
{
    return Kernel.load()->write_attribute(sysfs_dir, "latency_timer", std::to_string(ms) + "\n");
}

int Port_set_event_char(const std::string& sysfs_dir, unsigned value)
{
    return Kernel.load()->write_attribute(sysfs_dir, "event_char", std::to_string(value) + "\n");
}

void Port_use_kernel(const Port_kernel* kernel) { Kernel = kernel ? kernel : &Real_kernel; }

int Wake_create(int& fd)
{
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? Errno_or(EMFILE) : 0;
}

void Wake_signal(int fd)
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = write(fd, &one, sizeof one);
}

void Wake_close(int fd) { close(fd); }

// What each descriptor of an arrivals watch is.
enum : uint32_t { Watched_port = 0, Watched_wake = 1 };

int Arrivals_create(int fd, int wake, int& watch)
{
    watch = epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) return Errno_or(EMFILE);
    // The tty wakes its readers once per hand-over; the edge trigger makes
    // that one wake-up here, bytes left unread or not.
    struct epoll_event port = {};
    port.events = EPOLLIN | EPOLLET;
    port.data.u32 = Watched_port;
    struct epoll_event woken = {};
    woken.events = EPOLLIN;
    woken.data.u32 = Watched_wake;
    if (epoll_ctl(watch, EPOLL_CTL_ADD, fd, &port) != 0 || epoll_ctl(watch, EPOLL_CTL_ADD, wake, &woken) != 0) {
        const int e = Errno_or(EIO);
        close(watch);
        watch = -1;
        return e;
    }
    return 0;
}

int Arrivals_wait(int watch)
{
    struct epoll_event events[2];
    int n;
    do n = epoll_wait(watch, events, 2, -1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Errno_or(EIO);
    int result = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u32 == Watched_wake) return ECANCELED;
        if (events[i].events & (EPOLLHUP | EPOLLERR)) result = EIO;
    }
    return result;
}

void Arrivals_close(int watch) { close(watch); }

void Thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

} // namespace ravik::serial
