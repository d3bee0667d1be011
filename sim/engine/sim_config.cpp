/*
 * Turns variables fetched by name through `get` into a Sim_config that starts from its defaults. A
 * numeric setting changes only when its whole text parses, so bad input falls back silently. The
 * fault list is split into items and read just as leniently. Separately, Faults_apply runs once
 * per reply, with caller-held counters carrying the fault rhythm from one reply to the next.
 */
#include "sim_config.h"

#include <charconv>
#include <cstdlib>

namespace ravik::sim {

namespace {

template<typename T> bool Parse_number(const std::string& text, T& out, int base = 10)
{
    T v {};
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v, base);
    // Trailing text, overflow of T and, for unsigned T, a minus sign all fail before `out` is
    // touched; callers rely on that to keep defaults.
    if (ec != std::errc() || p != end || text.empty()) return false;
    out = v;
    return true;
}

bool Parse_seconds(const std::string& text, double& out)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= 0) so that NaN is refused too; the upper bound refuses infinity.
    if (text.empty() || *end != '\0' || !(v >= 0) || v > 1e9) return false;
    out = v;
    return true;
}

} // namespace

Sim_faults Faults_parse(const std::string& list)
{
    Sim_faults f;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(start, comma - start);
        // Steps past the comma, or past the end after the last item, which stops the loop.
        start = comma + 1;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "silent") {
            f.silent = true;
        } else if (key == "drop") {
            Parse_number(value, f.drop_every);
        } else if (key == "corrupt") {
            Parse_number(value, f.corrupt_every);
        } else if (key == "version") {
            uint16_t v;
            // Exactly four hex digits: "0102" gives 0x0102, while "102" is ignored.
            if (value.size() == 4 && Parse_number(value, v, 16)) f.version = v;
        } else if (key == "fail") {
            if (!value.empty()) f.fail.push_back(value);
        } else if (key == "unplug") {
            Parse_seconds(value, f.unplug_after_s);
        }
    }
    return f;
}

Sim_config Config_read(const char* (*get)(const char* name))
{
    Sim_config c;
    auto text = [&](Sim_variable name) {
        const char* v = get(Sim_variable_name(name));
        return v ? std::string(v) : std::string();
    };
    int devices;
    if (Parse_number(text(Sim_variable::devices), devices) && devices >= 0)
        c.devices = devices > Max_devices ? Max_devices : devices;
    c.flash_dir = text(Sim_variable::flash);
    c.log_path = text(Sim_variable::log);
    Parse_number(text(Sim_variable::baud), c.baud);
    Parse_number(text(Sim_variable::latency), c.latency_ms);
    if (c.latency_ms > 255) c.latency_ms = 255;
    double rate;
    if (Parse_seconds(text(Sim_variable::traffic), rate)) c.traffic_rate = rate;
    if (const std::string loopback = text(Sim_variable::loopback); loopback == "0" || loopback == "1")
        c.loopback = loopback == "1";
    c.clock_held = text(Sim_variable::clock) == "held";
    c.faults = Faults_parse(text(Sim_variable::fault));
    return c;
}

bool Faults_apply(const Sim_faults& faults, Fault_counters& counters, std::vector<uint8_t>& bytes)
{
    ++counters.replies;
    // Counting starts at 1, so drop_every 3 loses replies 3, 6 and 9. A lost reply returns before
    // its bytes are counted.
    if (faults.drop_every && counters.replies % faults.drop_every == 0) return false;
    for (uint8_t& b : bytes) {
        // The count runs on across replies: with corrupt_every 4 and 3-byte replies, the first hit
        // is the second reply's first byte.
        ++counters.bytes;
        if (faults.corrupt_every && counters.bytes % faults.corrupt_every == 0) b ^= 0x5A;
    }
    return true;
}

} // namespace ravik::sim
