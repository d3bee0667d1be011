// ravik-can serve's command line.
#include "exit_codes.h"
#include "options.h"
#include "serve.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

using namespace ravik::tools;

namespace ravik::serve {

using namespace ravik::ravdll_client;

namespace {

// Parsing, the help text and the search for the first operand share this table. A new option needs
// a row here, a larger array size and a branch in Parse: a row that no branch takes is accepted
// and then has no effect.
constexpr std::array<Option, 15> Serve_table {{
    {"device", 'd', "N", "interface index (default 0), index:N or serial:S; the bus is called ravikN"},
    {"bitrate", 0, "R", "CAN bit rate in bit/s"},
    {"line", 0, "L", "select CAN line L"},
    {"status", 0, "S", "set the line status to S (applied in the order line, bit rate, status)"},
    {"listen", 0, "ADDR:PORT", "where to listen (default 127.0.0.1:29536; [::1]:P for IPv6)"},
    {"no-loopback", 0, nullptr, "the interface does not return sent frames (see below)"},
    {"receive-own", 0, nullptr, "a sender gets its own frames back too (socketcand does not)"},
    {"remote-frames", 0, nullptr, "pass remote frames on as < rtr ID TIME DLC > (socketcand passes none)"},
    {"keep-going", 0, nullptr, "try the link again instead of exiting, whatever the interface did"},
    {"max-clients", 0, "N", "clients at once (default 16)"},
    {"max-per-peer", 0, "N", "clients at once from one address (default 8)"},
    {"beacon", 0, nullptr, "send socketcand's discovery beacon (UDP port 42000) every 3 s"},
    {"beacon-port", 0, "P", "UDP port of the beacon (default 42000)"},
    {"library", 0, "PATH", "RAVDLL to load instead of the one beside the program"},
    {"help", 'h', nullptr, "this text"},
}};

constexpr const char* Usage_head =
    "usage: ravik-can serve [options]\n"
    "\n"
    "Serves the interface's CAN bus to many programs at once over TCP, in the\n"
    "socketcand protocol (python-can: interface=\"socketcand\", channel=\"ravik0\").\n"
    "\n"
    "SECURITY: the protocol has no authentication and no encryption. The server\n"
    "listens on loopback (127.0.0.1) unless --listen names another address;\n"
    "anyone who can reach that address can read and send on the bus.\n"
    "\n"
    "options:\n";

constexpr const char* Usage_tail =
    "\n"
    "Sent frames: every other client gets each sent frame once, and the sender does\n"
    "not get it back (as with socketcand) unless --receive-own is given. By default\n"
    "the interface returns every frame it sends (the simulated one does) and the\n"
    "others get it from there; with --no-loopback the server passes each sent frame\n"
    "to the others itself.\n"
    "\n"
    "exit codes: 0 ended by a signal; 1 link lost or no answer; 2 wrong firmware on\n"
    "            the interface; 3 no driver, no interface, open or listen failed;\n"
    "            64 usage error\n";

// The option list is generated from the table between the two fixed texts, so a new row shows up
// in the help by itself.
std::string Usage() { return std::string(Usage_head) + Options_usage(Serve_table) + Usage_tail; }

// Compares with the long name in the table row, so -h and --help reach the same branch.
bool Is(const Given_option& g, const char* name) { return std::strcmp(g.option->name, name) == 0; }

// "127.0.0.1:29536", "[::1]:29536", "0.0.0.0:29536".
bool Parse_listen(const std::string& text, Serve_options& o)
{
    // The last colon is the one before the port, so "[::1]:29536" splits into "[::1]" and "29536".
    // Text without a host, such as ":29536", is refused rather than read as every address.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // "[]" has no address in it and is refused. The brackets are cut off, "[::1]" to "::1",
        // because Server::Listen hands the host to make_address, which takes the bare address.
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false; // IPv6 needs its brackets
    }
    // Port 0 is accepted: the system then picks a free port, and Server::Listen prints the one it
    // got. Whether the host is an IP address is checked there too, not here. The options are
    // written after both parts have passed.
    int64_t port = 0;
    if (!Parse_number(text.substr(colon + 1), 0, 65535, port)) return false;
    o.listen_host = host;
    o.listen_port = uint16_t(port);
    return true;
}

// -1 when the options are good, else the exit code.
int Parse(int argc, char** argv, Serve_options& o)
{
    Parsed_options parsed;
    const std::string problem = Parse_options(argc, argv, Serve_table, parsed);
    if (!problem.empty()) {
        std::fprintf(stderr, "ravik-can serve: %s\n%s", problem.c_str(), Usage().c_str());
        return Exit_usage;
    }
    // The subcommand word is itself an operand, so exactly one is expected; the message speaks of
    // those beyond it.
    if (parsed.operands.size() != 1 || parsed.operands[0] != "serve") {
        std::fprintf(stderr, "ravik-can serve: takes no operands\n");
        return Exit_usage;
    }
    // Options are applied in the order given and the first bad one ends the parse. A bad value
    // ahead of --help therefore gives the usage error, not the help.
    for (const Given_option& g : parsed.given) {
        int64_t v = 0;
        bool valid = true;
        std::string reason;
        if (Is(g, "help")) {
            std::fputs(Usage().c_str(), stdout);
            return Exit_ok;
        } else if (Take_link_option(g, o, valid, reason)) {
            // device, bit rate, line, status, library
        } else if (Is(g, "listen")) {
            valid = Parse_listen(g.value, o);
        } else if (Is(g, "receive-own")) {
            o.receive_own = true;
        } else if (Is(g, "remote-frames")) {
            o.remote_frames = true;
        } else if (Is(g, "max-per-peer")) {
            // The number is stored before `valid` is looked at; a refused one never reaches the
            // server, because the checks at the end of the loop body return first.
            valid = Parse_number(g.value, 1, 1024, v);
            o.max_per_peer = size_t(v);
        } else if (Is(g, "no-loopback")) {
            // The field has the opposite sense to the option. When it is false, Server::Pump
            // passes sent frames to the other clients itself, and Server::Link_frame stops
            // matching received frames to a sender.
            o.interface_echoes = false;
        } else if (Is(g, "keep-going")) {
            o.keep_going = true;
        } else if (Is(g, "max-clients")) {
            valid = Parse_number(g.value, 1, 1024, v);
            o.max_clients = size_t(v);
        } else if (Is(g, "beacon")) {
            o.beacon = true;
        } else if (Is(g, "beacon-port")) {
            valid = Parse_number(g.value, 1, 65535, v);
            o.beacon_port = uint16_t(v);
        }
        // A reason filled in by Take_link_option is more exact than the general message below, so
        // it goes first.
        if (!valid && !reason.empty()) {
            std::fprintf(stderr, "ravik-can serve: --%s: %s\n", g.option->name, reason.c_str());
            return Exit_usage;
        }
        if (!valid) {
            std::fprintf(stderr, "ravik-can serve: --%s needs a valid value, not '%s'\n", g.option->name,
                g.value.c_str());
            return Exit_usage;
        }
    }
    return -1;
}

} // namespace

bool Serve_requested(int argc, char** argv) { return First_operand(argc, argv, Serve_table) == "serve"; }

int Serve_command(int argc, char** argv)
{
    // The options and the export table live in this stack frame while the server and its link keep
    // references to them. That holds because Serve_main returns only after the event loop has
    // ended.
    Serve_options o;
    if (int rc = Parse(argc, argv, o); rc >= 0) return rc;
    std::string problem;
    Ravdll_exports dll {};
    if (!Load_link_library(o, dll, problem)) {
        std::fprintf(stderr, "ravik-can: %s\n", problem.c_str());
        return Exit_setup;
    }
    // Needs the loaded library, and gets the options to write to, so it stands between loading and
    // serving.
    if (!Choose_link_device(dll, o, problem)) {
        std::fprintf(stderr, "ravik-can: %s\n", problem.c_str());
        return Exit_setup;
    }
    return Serve_main(o, dll);
}

} // namespace ravik::serve
