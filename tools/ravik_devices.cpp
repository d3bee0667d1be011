// ravik-devices: lists the interfaces the driver sees: index, serial number,
// description and the port behind each (when the driver tells it), as
// tab-separated columns or as JSON.
#include "device_access.h"
#include "exit_codes.h"
#include "json_text.h"
#include "options.h"

#include <cstdio>
#include <string>
#include <string_view>

using namespace ravik::device_access;
using namespace ravik::tools;

namespace {

constexpr Option Option_table[] = {
    {"json", 0, nullptr, "one JSON array of objects instead of the columns"},
    {"driver", 0, "PATH", "the D2XX driver library to load instead of the system's"},
    {"help", 'h', nullptr, "this text"},
};

std::string Usage_text()
{
    return "usage: ravik-devices [--json] [--driver PATH]\n\n" + Options_usage(Option_table) +
        "\nOne line per interface, tab-separated: index, serial number, description, port\n"
        "(the tty the serial-port driver uses; '-' when the driver does not tell, and for an\n"
        "empty serial number).\n";
}

std::string Or_dash(const std::string& text) { return text.empty() ? "-" : text; }

} // namespace

int main(int argc, char** argv)
{
    Parsed_options parsed;
    if (int rc = Parse_program_options("ravik-devices", Usage_text(), argc, argv, Option_table, parsed);
        rc >= 0)
        return rc;
    if (!parsed.operands.empty()) {
        std::fprintf(stderr, "ravik-devices: takes no operands\n%s", Usage_text().c_str());
        return Exit_usage;
    }
    std::string driver;
    bool json = false;
    for (const Given_option& g : parsed.given) {
        if (std::string_view(g.option->name) == "json")
            json = true;
        else
            driver = g.value; // --driver
    }
    if (!(driver.empty() ? Load_driver() : Load_driver_from(driver.c_str()))) {
        std::fprintf(stderr, "ravik-devices: cannot load the driver library (%s)\n",
            driver.empty() ? Driver_library_name : driver.c_str());
        return Exit_setup;
    }
    const int32_t count = Enumerate_devices();
    if (count == 0) {
        if (json)
            std::printf("[]\n");
        else
            std::printf("No interface attached.\n");
        return Exit_setup;
    }
    if (json) std::printf("[");
    for (int32_t i = 0; i < count; ++i) {
        const char* serial_text = Device_serial(i);
        const char* description_text = Device_description(i);
        const std::string serial = serial_text ? serial_text : "";
        const std::string description = description_text ? description_text : "";
        const std::string path = Device_path(i);
        if (json)
            std::printf("%s\n {\"index\":%d,\"serial\":%s,\"description\":%s,\"path\":%s}", i ? "," : "", i,
                Json_string(serial).c_str(), Json_string(description).c_str(),
                path.empty() ? "null" : Json_string(path).c_str());
        else
            std::printf("%d\t%s\t%s\t%s\n", i, Or_dash(serial).c_str(), description.c_str(), Or_dash(path).c_str());
    }
    if (json) std::printf("\n]\n");
    return Exit_ok;
}
