// ravik-can gateway on systems without SocketCAN.
#include "gateway.h"

#include <cstdio>

using namespace ravik::tools;

namespace ravik::gateway {

// Refuses to run the gateway on systems without SocketCAN: it prints why, naming the interface
// asked for, and returns 3 without touching the link.
int Gateway_platform_main(const Gateway_options& options)
{
    std::fprintf(stderr,
        "ravik-can gateway: SocketCAN is Linux's; this system has no %s to join (ravik-can serve shares the "
        "interface over TCP)\n",
        options.interface.c_str());
    return 3;
}

} // namespace ravik::gateway
