// The serial port under the driver: every system call the driver makes goes
// through these few functions. Those that can fail return 0 or an errno
// value (the driver turns them into FT_STATUS); the listing returns what it found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct serial_struct; // the kernel's, from <linux/serial.h>

namespace ravik::serial {

// One port as the listing shows it.
struct Port_info {
    std::string path;        // /dev/ttyUSB0, or a port named by the user
    std::string description; // USB product string (with " A", " B" on multi-port chips), else the path
    std::string serial;      // USB serial number (same suffix), may be empty
    std::string sysfs_dir;   // where ftdi_sio keeps the port's latency_timer and event_char; empty if none
    uint32_t id = 0;         // vendor << 16 | product
    uint32_t type = 3;       // chip type as the driver numbers it; 3 unknown
};

// Line settings in the driver's own terms.
struct Port_settings {
    uint32_t baud = 500000;
    uint8_t bits = 8;   // 7 or 8
    uint8_t stop = 0;   // 0 one stop bit, 2 two
    uint8_t parity = 0; // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint16_t flow = 0;  // 0 none, 0x0100 RTS/CTS, 0x0400 XON/XOFF
    uint8_t xon = 0x11, xoff = 0x13;
};

enum class Port_line : uint8_t { dtr, rts };

// The FTDI ports (vendor 0403) under a sysfs root ("/sys"), in tty number order.
std::vector<Port_info> Ports_scan(const std::string& sysfs_root);
// A port given by name; false when nothing exists at the path.
bool Port_describe(const std::string& sysfs_root, const std::string& path, Port_info& info);

// Opens for exclusive use, non-blocking; EBUSY when another user holds it.
int Port_open(const char* path, int& fd);
void Port_close(int fd);
// Raw mode with the settings; ENOTTY when the file is no terminal.
int Port_configure(int fd, const Port_settings& s);
int Port_set_line(int fd, Port_line line, bool on);
// EIO once the port is gone (hung up, unplugged).
int Port_available(int fd, uint32_t& count);
int Port_purge(int fd, bool receive, bool transmit);
// Reads or writes what can go at once (got may be 0); EIO once the port is gone.
int Port_read(int fd, uint8_t* data, size_t n, size_t& got);
int Port_write(int fd, const uint8_t* data, size_t n, size_t& done);
// Waits until the port can be read (or written) or `wake` is signalled, at
// most timeout_ms (a negative one waits for ever); ETIMEDOUT, ECANCELED when
// woken, EIO when the port is gone.
int Port_wait(int fd, int wake, bool for_write, int timeout_ms);

// The chip's timing, as the kernel's ftdi_sio offers it. Low latency (the
// tty's ASYNC_LOW_LATENCY flag, through TIOCGSERIAL/TIOCSSERIAL) gives a 1 ms
// timer and any user may switch it; the sysfs attributes in `sysfs_dir` are
// usually writable by root only.
int Port_set_low_latency(int fd, bool on);
int Port_set_latency(const std::string& sysfs_dir, uint8_t ms);
// `value`: the character, plus 0x100 to enable it.
int Port_set_event_char(const std::string& sysfs_dir, unsigned value);

// The kernel calls behind those three, replaceable so that tests can play a
// kernel that accepts or refuses each (a pseudo-terminal has none of them).
struct Port_kernel {
    int (*serial_ioctl)(int fd, unsigned long request, ::serial_struct* info);
    int (*write_attribute)(const std::string& sysfs_dir, const char* name, const std::string& text);
};
// Null puts the real kernel back.
void Port_use_kernel(const Port_kernel* kernel);

// A wake-up for threads blocked in Port_wait or Arrivals_wait.
int Wake_create(int& fd);
void Wake_signal(int fd);
void Wake_close(int fd);

// Arrivals on a port, edge-triggered: each time the tty hands bytes over
// (one packet of the chip, one write of a pseudo-terminal's far end) wakes
// one Arrivals_wait, whether or not earlier bytes were read; bytes waiting
// when the watch is made count as one arrival.
int Arrivals_create(int fd, int wake, int& watch);
// Waits without limit: 0 bytes arrived, ECANCELED when `wake` is signalled,
// EIO when the port hung up.
int Arrivals_wait(int watch);
void Arrivals_close(int watch);

// Names the calling thread (as ps and /proc show it).
void Thread_name(const char* name);

} // namespace ravik::serial
