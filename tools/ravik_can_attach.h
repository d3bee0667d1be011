// ravik-can attach TTY: the interface's tty handed to the kernel's can_ravik
// line discipline, which makes it a SocketCAN network device (can0, ...);
// the program holds the tty until signalled, as slcand and ldattach do.
#pragma once

#include <string>

namespace ravik::tools {

struct Attach_options {
    std::string tty;
    std::string name;    // empty: the kernel's canN
    bool daemon = false; // into the background once attached
};

bool Attach_requested(int argc, char** argv);

// The whole subcommand. Returns ravik-can's exit code: 0 detached at a
// signal, 1 the interface was unplugged, 3 the tty or the module refused,
// 64 usage.
int Attach_command(int argc, char** argv);

// The platform half, after the options. Linux only; elsewhere it says so.
int Attach_platform_main(const Attach_options& options);

} // namespace ravik::tools
