// ravik-can serve: one RAVDLL link shared with many TCP clients in the
// socketcand text protocol.
#pragma once

#include "ravdll_client.h"
#include "link_settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ravik::serve {

using tools::Link_settings;

struct Serve_options : Link_settings {
    std::string listen_host = "127.0.0.1";
    uint16_t listen_port = 29536;
    // The interface returns every frame it sent (the simulated one does):
    // clients then get sent frames from the interface, the sender too. When
    // it does not, the server passes each sent frame to the other clients.
    bool interface_echoes = true;
    // The sender gets its own frames back too; socketcand never returns them.
    bool receive_own = false;
    // Remote frames go to the clients as < rtr ID TIME DLC >. socketcand
    // passes none, and python-can's client cannot read them: by default they
    // are dropped, and each client's first one is said on stderr.
    bool remote_frames = false;
    bool keep_going = false; // restart a lost link instead of exiting
    bool beacon = false;     // socketcand's UDP discovery beacon
    uint16_t beacon_port = 42000;
    size_t max_clients = 16;
    size_t max_per_peer = 8;        // clients from one address
    size_t max_line = 1024;         // longest command text
    size_t max_output = 256 * 1024; // a client's unsent output before it is dropped
};

// True when the command line asks for the serve subcommand.
bool Serve_requested(int argc, char** argv);

// The whole subcommand: options, loading RAVDLL, serving. Returns ravik-can's exit code.
int Serve_command(int argc, char** argv);

// Serves with the library already loaded until a signal ends it or the link
// is lost. Returns ravik-can's exit code.
int Serve_main(const Serve_options& options, const ravik::ravdll_client::Ravdll_exports& exports);

} // namespace ravik::serve
