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

std::vector<std::string> Split(const std::string& list)
{
    std::vector<std::string> items;
    if (list.empty()) return items;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

// "reverse", or a list that names each of the `devices` devices once; else none.
std::vector<int> Parse_order(const std::string& text, int devices)
{
    std::vector<int> order;
    if (text == "reverse") {
        for (int i = devices - 1; i >= 0; --i) order.push_back(i);
        return order;
    }
    std::vector<bool> named(static_cast<size_t>(devices), false);
    for (const std::string& item : Split(text)) {
        int device;
        if (!Parse_number(item, device) || device < 0 || device >= devices || named[size_t(device)]) return {};
        named[size_t(device)] = true;
        order.push_back(device);
    }
    if (order.size() != size_t(devices)) return {};
    return order;
}

} // namespace

std::string Serial_of(const Sim_config& config, int device)
{
    if (device >= 0 && size_t(device) < config.serials.size() && !config.serials[size_t(device)].empty())
        return config.serials[size_t(device)];
    return std::string("RVK0000") + char('A' + device);
}

bool Loopback_of(const Sim_config& config, int device)
{
    return device >= 0 && size_t(device) < config.loopback_each.size() ? config.loopback_each[size_t(device)]
                                                                        : config.loopback;
}

int Listed_device(const Sim_config& config, int position)
{
    return position >= 0 && size_t(position) < config.order.size() ? config.order[size_t(position)] : position;
}

Sim_faults Faults_parse(const std::string& list)
{
    Sim_faults f;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(start, comma - start);
        start = comma + 1;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "silent") {
            (value == "can" ? f.can_silent : f.silent) = true;
        } else if (key == "drop") {
            Parse_number(value, f.drop_every);
        } else if (key == "corrupt") {
            Parse_number(value, f.corrupt_every);
        } else if (key == "version") {
            uint16_t v;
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
    // One value for every device, or one per device ("1,0"); the last one stands for the rest.
    for (const std::string& each : Split(text(Sim_variable::loopback))) {
        if (each != "0" && each != "1") {
            c.loopback_each.clear();
            break;
        }
        c.loopback_each.push_back(each == "1");
    }
    if (!c.loopback_each.empty()) c.loopback = c.loopback_each.back();
    for (const std::string& serial : Split(text(Sim_variable::serials))) c.serials.push_back(serial.substr(0, 15));
    c.order = Parse_order(text(Sim_variable::order), c.devices);
    c.shared_bus = text(Sim_variable::bus) == "1";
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
