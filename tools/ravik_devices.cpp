// ravik-devices: lists the interfaces the driver sees, with their descriptions.
#include "device_access.h"
#include "exit_codes.h"
#include "options.h"

#include <cstdio>
#include <string>

using namespace ravik::device_access;
using namespace ravik::tools;

namespace {

constexpr Option Option_table[] = {
    {"driver", 0, "PATH", "the D2XX driver library to load instead of the system's"},
    {"help", 'h', nullptr, "this text"},
};

std::string Usage_text() { return "usage: ravik-devices [--driver PATH]\n\n" + Options_usage(Option_table); }

} // namespace

int main(int argc, char** argv)
{
    Parsed_options parsed;
    // A result of zero or more is an exit code to return at once; a negative one means the run
    // goes on.
    if (int rc = Parse_program_options("ravik-devices", Usage_text(), argc, argv, Option_table, parsed);
        rc >= 0)
        return rc;
    if (!parsed.operands.empty()) {
        std::fprintf(stderr, "ravik-devices: takes no operands\n%s", Usage_text().c_str());
        return Exit_usage;
    }
    std::string driver;
    for (const Given_option& g : parsed.given) driver = g.value; // --driver, the one row left
    // An empty string stands for no --driver, so the standard library is loaded.
    if (!(driver.empty() ? Load_driver() : Load_driver_from(driver.c_str()))) {
        std::fprintf(stderr, "ravik-devices: cannot load the driver library (%s)\n",
            driver.empty() ? Driver_library_name : driver.c_str());
        return Exit_setup;
    }
    const int32_t count = Enumerate_devices();
    // Nothing attached counts as a failure, so a script can tell it from a listing by the exit
    // status.
    if (count == 0) {
        std::printf("No interface attached.\n");
        return Exit_setup;
    }
    // The index printed here is the number ravik-flash takes as --device.
    for (int32_t i = 0; i < count; ++i) std::printf("%d  %s\n", i, Device_description(i));
    return Exit_ok;
}
