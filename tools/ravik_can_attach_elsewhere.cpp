// ravik-can attach on systems without SocketCAN.
#include "ravik_can_attach.h"

#include "exit_codes.h"

#include <cstdio>

namespace ravik::tools {

// Touches no tty: whatever the options ask, it names the tty in the message and returns the setup
// code.
int Attach_platform_main(const Attach_options& options)
{
    std::fprintf(stderr,
        "ravik-can attach: the can_ravik line discipline is Linux's; %s cannot be attached here (ravik-can serve "
        "shares the interface over TCP)\n",
        options.tty.c_str());
    return Exit_setup;
}

} // namespace ravik::tools
