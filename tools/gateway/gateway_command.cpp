// ravik-can gateway's command line, the same on every system.
#include "gateway.h"

#include <cstdio>

using namespace ravik::tools;

namespace ravik::gateway {

int Gateway_command(int argc, char** argv)
{
    Gateway_options o;
    const Gateway_parse parsed = Parse_gateway_command_line(argc, argv, o);
    if (parsed.exit_code == 0) {
        std::fputs(Gateway_usage().c_str(), stdout);
        return 0;
    }
    if (parsed.exit_code > 0) {
        std::fprintf(stderr, "%s\n", parsed.message.c_str());
        return parsed.exit_code;
    }
    return Gateway_platform_main(o);
}

} // namespace ravik::gateway
