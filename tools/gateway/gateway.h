// ravik-can gateway: the interface's link joined to a SocketCAN interface.
#pragma once

#include "ravdll_client.h"
#include "gateway_core.h"

#include <cstdio>

namespace ravik::gateway {

// The whole subcommand: options, the SocketCAN interface, loading RAVDLL,
// the gateway until a signal or link loss ends it. Returns ravik-can's exit code.
int Gateway_command(int argc, char** argv);

// The platform half: everything after the options. Linux only; elsewhere it
// says so.
int Gateway_platform_main(const Gateway_options& options);

#ifdef __linux__
// What a run works on: the raw CAN socket bound to the interface (or any
// descriptor with its message semantics); a descriptor whose bytes steer the
// run, Gateway_stop to end it and Gateway_report for the statistics; where
// messages and statistics go.
struct Gateway_io {
    int can_fd;
    int control_fd;
    std::FILE* messages;
};
constexpr char Gateway_stop = 'q';
constexpr char Gateway_report = 's';

// Opens (and with options.create first makes and raises) the SocketCAN
// interface and binds a raw socket to it with the gateway's options.
// Returns the socket, or -1 with what is wrong in `problem`.
int Open_socketcan(const Gateway_options& options, std::string& problem, std::FILE* messages);

// Runs the gateway on a loaded RAVDLL until stopped or the link is lost.
// Returns ravik-can's exit code; the statistics at the end go to `stats`.
int Gateway_run(const Gateway_options& options, const ravik::ravdll_client::Ravdll_exports& dll,
    const Gateway_io& io, Gateway_stats* stats);
#endif

} // namespace ravik::gateway
