/*
 * Turns the command line of the attach subcommand into an Attach_options and hands it to
 * Attach_platform_main, whose result becomes the exit code. One option table serves the test for
 * the subcommand, the parser and the usage text. The operand count and the interface name are
 * checked here, before the tty is opened.
 */
#include "ravik_can_attach.h"

#include "exit_codes.h"
#include "options.h"

#include <cstdio>

namespace ravik::tools {

namespace {

// Attach_command picks options by these strings, so an entry renamed here must be renamed there
// too.
constexpr Option Attach_table[] = {
    {"name", 0, "IF", "rename the network device to IF (default: the kernel's canN)"},
    {"daemon", 0, nullptr, "go into the background once attached"},
    {"help", 'h', nullptr, "this text"},
};

std::string Attach_usage()
{
    return "usage: ravik-can attach TTY [--name IF] [--daemon]\n"
           "\n"
           "Hands the interface's tty (as /dev/ttyUSB0) to the kernel module can_ravik,\n"
           "which makes it a SocketCAN network device; prints the device's name and\n"
           "holds the tty until SIGINT, SIGTERM or SIGHUP, which detach the device.\n"
           "The tty is set as the serial driver sets it: 500000 baud 8N1 raw, low\n"
           "latency, the frame end byte as the FTDI chip's event character (where\n"
           "permitted). Then, as root or with CAP_NET_ADMIN:\n"
           "  ip link set can0 type can bitrate 500000 restart-ms 1000\n"
           "  ip link set can0 up\n"
           "\n" +
        Options_usage(Attach_table) +
        "\n"
        "exit codes: 0 detached at a signal; 1 the interface was unplugged;\n"
        "            3 no such tty, not a tty, busy, not permitted, module not loaded;\n"
        "            64 usage error\n";
}

} // namespace

bool Attach_requested(int argc, char** argv)
{
    return First_operand(argc, argv, Attach_table) == "attach";
}

int Attach_command(int argc, char** argv)
{
    Parsed_options parsed;
    const std::string usage = Attach_usage();
    // A result of 0 or more ends the run with that exit code; a negative one means go on.
    if (int rc = Parse_program_options("ravik-can attach", usage, argc, argv, Attach_table, parsed); rc >= 0)
        return rc;
    Attach_options o;
    for (const Given_option& g : parsed.given) {
        if (std::string(g.option->name) == "name") o.name = g.value;
        if (std::string(g.option->name) == "daemon") o.daemon = true;
    }
    // The operands: "attach" and the tty.
    const char* problem = nullptr;
    // "attach" alone gives a size of 1, with two ttys 3. The name is checked only once the count
    // is right, and an empty one means no renaming. 15 is IFNAMSIZ less the closing NUL; the Linux
    // half would cut a longer name short.
    if (parsed.operands.size() != 2) problem = parsed.operands.size() < 2 ? "names no tty" : "takes one tty";
    else if (!o.name.empty() && (o.name.size() > 15 || o.name.find_first_of("/: \t") != std::string::npos))
        problem = "--name needs an interface name of 1-15 characters without '/', ':' or spaces";
    if (problem) {
        std::fprintf(stderr, "ravik-can attach: %s\n%s", problem, usage.c_str());
        return Exit_usage;
    }
    o.tty = parsed.operands[1];
    return Attach_platform_main(o);
}

} // namespace ravik::tools
