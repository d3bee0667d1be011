#include "link_settings.h"

#include "bit_rate_rule.h"

#include <climits>
#include <cstring>

namespace ravik::tools {

using namespace ravik::ravdll_client;

bool Take_link_option(const Given_option& given, Link_settings& settings, bool& valid, std::string& reason)
{
    reason.clear();
    const char* name = given.option->name;
    if (std::strcmp(name, "library") == 0) {
        settings.library = given.value;
        valid = true;
        return true;
    }
    struct Row {
        const char* name;
        int64_t low, high;
        void (*set)(Link_settings&, int32_t);
    };
    static constexpr Row Rows[] = {
        {"device", 0, INT32_MAX, [](Link_settings& s, int32_t v) { s.device = v; }},
        {"bitrate", 0, INT32_MAX, [](Link_settings& s, int32_t v) { s.bitrate = v; }},
        {"line", 0, 255, [](Link_settings& s, int32_t v) { s.line = v; }},
        {"status", 0, 255, [](Link_settings& s, int32_t v) { s.status = v; }},
    };
    // --device serial:S and index:N, the library's selectors.
    if (std::strcmp(name, "device") == 0 && given.value.rfind("serial:", 0) == 0) {
        settings.serial = given.value.substr(7);
        valid = !settings.serial.empty();
        return true;
    }
    const std::string value = std::strcmp(name, "device") == 0 && given.value.rfind("index:", 0) == 0
        ? given.value.substr(6)
        : given.value;
    for (const Row& row : Rows) {
        if (std::strcmp(name, row.name) != 0) continue;
        int64_t v = 0;
        valid = Parse_number_or_hex(value, row.low, row.high, v);
        if (valid && std::strcmp(name, "bitrate") == 0) {
            reason = Bit_rate_refusal(v);
            valid = reason.empty();
        }
        if (valid) row.set(settings, static_cast<int32_t>(v));
        return true;
    }
    return false;
}

bool Choose_link_device(const Ravdll_exports& exports, Link_settings& settings, std::string& problem)
{
    if (settings.serial.empty()) return true;
    int32_t index = -1;
    char message[512] = {};
    const std::string selector = "serial:" + settings.serial;
    if (exports.Ravdll_choose_interface(selector.c_str(), &index, message, int32_t(sizeof message)) ==
        RAVDLL_STATUS_OK) {
        settings.device = index;
        return true;
    }
    problem = message[0] ? message : "no interface with serial number " + settings.serial;
    return false;
}

bool Load_link_library(const Link_settings& settings, Ravdll_exports& exports, std::string& problem)
{
    return Load_ravdll(settings.library.empty() ? nullptr : settings.library.c_str(), exports, problem);
}

const char* Apply_line_settings(const Ravdll_exports& exports, const Link_settings& s)
{
    if (s.line && !exports.Select_line(uint32_t(*s.line))) return "line selection";
    if (s.bitrate && !exports.Set_BR(*s.bitrate)) return "bit rate";
    if (s.status && !exports.Set_line_status(uint32_t(*s.status))) return "line status";
    return nullptr;
}

} // namespace ravik::tools
