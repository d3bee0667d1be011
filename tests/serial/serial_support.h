// Test helpers for the serial-port driver: pseudo-terminals, the slave
// side's settings as the kernel holds them, and child programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

std::string Build_dir();
// A fresh directory for one test's files.
std::string Temp_dir();

// A pseudo-terminal whose master side the test holds; slave is its path.
struct Pty {
    int master = -1;
    std::string slave;
    Pty();
    ~Pty();
    void Close_master();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

// The slave side's settings, read through the master.
struct Terminal_view {
    bool ok = false;
    uint32_t out_speed = 0, in_speed = 0;
    int data_bits = 0;
    bool two_stop = false, parity = false, odd = false, mark_space = false;
    bool rts_cts = false, xon_xoff = false, hangup_on_close = false;
    bool raw = false; // no line editing, echo, signals or translation
};
Terminal_view Terminal_settings(int master);

// Writes all bytes to fd; reads exactly n bytes, waiting at most timeout_ms for each.
bool Write_all(int fd, const uint8_t* data, size_t n);
std::vector<uint8_t> Read_exactly(int fd, size_t n, int timeout_ms);

// A program started with extra environment settings ("NAME=value"); its
// stdout and stderr go to output_file. Killed at destruction if still running.
struct Child {
    pid_t pid = -1;
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& output_file);
    // Exit status, or -1 when it had to be killed after timeout_s, -2 when a signal ended it.
    int Wait(double timeout_s);
};

// ravik-sim on a pseudo-terminal: Start returns once it printed the terminal's path.
struct Far_end {
    pid_t pid = -1;
    std::string port;
    Far_end() = default;
    ~Far_end();
    Far_end(const Far_end&) = delete;
    Far_end& operator=(const Far_end&) = delete;
    bool Start(const std::vector<std::string>& args);
    // SIGTERM and wait: the exit status, or -1.
    int Stop();
    // Waits for it to end on its own.
    int Wait(double timeout_s);
};

std::string Read_file(const std::string& path);
