/*
 * Translates frames between RAVDLL's and SocketCAN's layouts, recognises sent frames that come
 * back, and turns the command line into options. A message read from the socket goes through
 * From_socketcan and, once RAVDLL has queued it, into Echo_matcher::Sent. A frame from the link is
 * put to Is_return first and reaches To_socketcan only when it is no return. The matcher holds the
 * only state that changes here; it has no lock, so its calls belong on one thread, with times that
 * do not run backwards. One option table serves the subcommand test, the parser and the help text.
 */
#include "gateway_core.h"

#include "exit_codes.h"
#include "options.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

using namespace ravik::tools;

namespace ravik::gateway {

// From_socketcan copies a whole message over this struct, so padding or a changed field would
// misplace the data bytes.
static_assert(sizeof(Socketcan_frame) == Socketcan_classic_size);
static_assert(RAVDLL_ID_EXTENDED == Socketcan_extended && RAVDLL_ID_REMOTE == Socketcan_remote,
    "RAVDLL's identifier flags are SocketCAN's: the conversion keeps them as they are");

namespace {

// The parser finds options by these names. A name added here also needs a branch in
// Parse_gateway_command_line, unless Take_link_option knows it; otherwise it is accepted and does
// nothing.
constexpr std::array<Option, 10> Gateway_table {{
    {"device", 0, "N", "interface index (default 0), index:N, or serial:S by serial number"},
    {"bitrate", 0, "R", "CAN bit rate in bit/s"},
    {"line", 0, "L", "select CAN line L"},
    {"status", 0, "S", "set the line status to S (applied in the order line, bit rate, status)"},
    {"create", 0, nullptr, "make IF as a vcan and raise it when it is missing or down (needs CAP_NET_ADMIN)"},
    {"keep-going", 0, nullptr, "try the link again instead of exiting, whatever the interface did"},
    {"no-loopback", 0, nullptr, "the interface does not return the frames it sends"},
    {"receive-buffer", 0, "BYTES", "kernel buffer for frames waiting to go out (default 16 MiB)"},
    {"library", 0, "PATH", "RAVDLL to load instead of the one beside the program"},
    {"help", 'h', nullptr, "this text"},
}};

bool Is(const Given_option& g, const char* name) { return std::strcmp(g.option->name, name) == 0; }

} // namespace

// Bits outside the mask are cut off: a standard 0x923 leaves as 0x123. The error flag, 0x20000000,
// is in neither mask, so a frame from the bus can never reach IF looking like an error frame.
Socketcan_frame To_socketcan(const Can_frame& frame)
{
    Socketcan_frame out {};
    // The flag bits are the same in both; a remote frame carries its requested length.
    out.can_id = frame.identifier &
        (Socketcan_extended | Socketcan_remote |
            ((frame.identifier & RAVDLL_ID_EXTENDED) ? Socketcan_extended_mask : Socketcan_standard_mask));
    // The length is signed and is limited before the copy below uses it: -1 becomes 0 and 12
    // becomes 8, the size of the data array.
    out.len = uint8_t(std::clamp<int32_t>(frame.length, 0, 8));
    if (!(frame.identifier & RAVDLL_ID_REMOTE)) std::memcpy(out.data, frame.data, out.len);
    return out;
}

// The size alone separates CAN FD from classic messages, before any byte is read. The result
// starts as malformed, so the early returns that set no kind report exactly that.
Read_message From_socketcan(const void* bytes, size_t size)
{
    Read_message r {Read_kind::malformed, {}};
    if (size == Socketcan_fd_size) {
        r.kind = Read_kind::fd_refused;
        return r;
    }
    if (size != Socketcan_classic_size) return r;
    // Copied out rather than cast, so the caller's buffer needs no particular alignment.
    Socketcan_frame f;
    std::memcpy(&f, bytes, sizeof f);
    // This has to come before the masking below, which drops the error flag: 0x20000040, a bus-off
    // report, would otherwise go out on the bus as standard frame 0x40.
    if (f.can_id & Socketcan_error) {
        r.kind = Read_kind::error_frame;
        return r;
    }
    // The length comes from another program; above 8 the copy below would read past the data
    // array.
    if (f.len > 8) return r;
    const bool extended = f.can_id & Socketcan_extended;
    const bool remote = f.can_id & Socketcan_remote;
    r.kind = Read_kind::frame;
    r.frame.identifier = (f.can_id & (extended ? Socketcan_extended_mask : Socketcan_standard_mask)) |
        (extended ? RAVDLL_ID_EXTENDED : 0u) | (remote ? RAVDLL_ID_REMOTE : 0u);
    r.frame.length = f.len;
    // A remote frame keeps its requested length, but its data bytes stay zero whatever the sender
    // left in them.
    if (!remote) std::memcpy(r.frame.data, f.data, f.len);
    return r;
}

Socketcan_frame Link_lost_frame()
{
    Socketcan_frame f {};
    // The identifier becomes 0x20000040; the eight data bytes stay zero and so give no further
    // detail.
    f.can_id = Socketcan_error | Socketcan_error_bus_off;
    f.len = Socketcan_error_length;
    return f;
}

Socketcan_frame Link_back_frame()
{
    Socketcan_frame f {};
    f.can_id = Socketcan_error | Socketcan_error_restarted;
    f.len = Socketcan_error_length;
    return f;
}

// Data is ignored for remote frames, where it has no meaning. Testing the flag on one side is
// enough, as the identifiers, flags included, are already known to be equal.
bool Same_can_frame(const Can_frame& a, const Can_frame& b)
{
    return a.identifier == b.identifier && a.length == b.length &&
        ((a.identifier & RAVDLL_ID_REMOTE) ||
            std::memcmp(a.data, b.data, size_t(std::clamp<int32_t>(a.length, 0, 8))) == 0);
}

// Stale entries go first, so a fresh one is given up only when the list is really full. The oldest
// is then dropped and counted as missing; should it still come back, it is treated as a bus frame
// unless an equal one is waiting.
void Echo_matcher::Sent(const Can_frame& frame, Clock::time_point now)
{
    if (!echoes_) return;
    Expire(now);
    if (expected_.size() >= limit_) {
        expected_.pop_front();
        ++missing_;
    }
    expected_.push_back({frame, now});
}

// The earliest equal entry is taken, so identical frames are used up one per return. With A, B, C
// expected, receiving B counts A as missing, removes A and B and leaves C waiting. A bus frame
// that happens to equal an expected one cannot be told apart and is taken as the return.
bool Echo_matcher::Is_return(const Can_frame& frame, Clock::time_point now)
{
    if (!echoes_) return false;
    Expire(now);
    const auto it = std::find_if(expected_.begin(), expected_.end(),
        [&](const Expected& e) { return Same_can_frame(e.frame, frame); });
    if (it == expected_.end()) return false;
    // Counted before the erase, which invalidates the iterator.
    missing_ += uint64_t(it - expected_.begin());
    expected_.erase(expected_.begin(), it + 1);
    ++returns_;
    return true;
}

// Entries are appended in time order, so the search can stop at the first one still fresh. An
// entry exactly as old as the patience is kept.
void Echo_matcher::Expire(Clock::time_point now)
{
    while (!expected_.empty() && now - expected_.front().sent > patience_) {
        expected_.pop_front();
        ++missing_;
    }
}

std::string Check_interface_name(const std::string& name)
{
    // IFNAMSIZ is 16 with the terminating zero.
    if (name.empty()) return "the interface name is empty";
    if (name.size() > 15) return "interface names have at most 15 characters";
    if (name == "." || name == "..") return "'" + name + "' is not an interface name";
    // The comparison with a space also covers tabs, newlines and the other low control characters;
    // 0x7F lies above it and needs its own test.
    for (const char c : name) {
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7F)
            return "interface names have no '/', ':', spaces or control characters";
    }
    return {};
}

bool Gateway_requested(int argc, char** argv)
{
    return First_operand(argc, argv, Gateway_table) == "gateway";
}

std::string Gateway_usage()
{
    // Only the option lines come from the table. The exit codes and the described behaviour are
    // written by hand and must be changed along with the code.
    return "usage: ravik-can gateway [options] IF [FILTER,...]\n"
           "\n"
           "Joins the interface's CAN bus to the SocketCAN interface IF (Linux only), so\n"
           "that can-utils (candump, cansend, cangen), Wireshark, python-can's socketcan\n"
           "interface and every other SocketCAN program use the interface:\n"
           "\n"
           "  - every frame the interface receives is written to IF;\n"
           "  - every frame another program writes to IF goes out through the interface,\n"
           "    in order. When the library's queue is full the gateway waits and stops\n"
           "    reading IF: frames wait in the kernel's buffer, nothing is dropped;\n"
           "  - frames the interface returns after sending them are not written to IF\n"
           "    again: programs on IF saw them when they were written (--no-loopback\n"
           "    for an interface that does not return them);\n"
           "  - CAN FD frames written to IF are refused and counted, never cut short;\n"
           "  - when the link is lost or does not come up an error frame (bus-off) goes\n"
           "    to IF, then the program exits; with --keep-going it tries again and\n"
           "    writes a restarted error frame once the link is up. candump shows\n"
           "    error frames with a mask: candump -e IF,0:0,#FFFFFFFF\n"
           "  - never join two --no-loopback gateways of returning interfaces in a\n"
           "    ring (cangw both ways): every frame goes round for ever.\n"
           "\n"
           "IF is an existing CAN interface, for example a vcan:\n"
           "  ip link add dev vcan0 type vcan && ip link set up vcan0\n"
           "or, with --create, the gateway makes and raises the vcan itself.\n"
           "Filters, as for ravik-can dump and candump, choose the frames that go to IF:\n"
           "123:7FF passes frames whose identifier matches 123 in the mask's bits,\n"
           "extended and remote ones too (123:C00007FF: standard data frames only),\n"
           "12345678:DFFFFFFF (8 digits: extended) extended 12345678 only, 0:0 all,\n"
           "123~7FF the others; j in the list: a frame must pass every filter.\n"
           "SIGUSR1 prints the statistics (frames each way, refused, dropped); so does\n"
           "the end. SIGINT and SIGTERM end the program.\n"
           "\n"
           "options (line, bit rate and status are applied after connecting):\n" +
        Options_usage(Gateway_table) +
        "\n"
        "exit codes: 0 ended by a signal; 1 link lost or no answer; 2 wrong firmware on\n"
        "            the interface; 3 no driver, no interface, open failed, IF missing,\n"
        "            not a CAN interface, down, or not permitted; also on systems other\n"
        "            than Linux; 64 usage error\n";
}

// Options are taken in the order given and written to `o` at once, so after an error `o` may be
// partly filled. The first bad value or --help ends the parse, whichever comes first, but a
// problem from Parse_options comes before both.
Gateway_parse Parse_gateway_command_line(int argc, char** argv, Gateway_options& o)
{
    auto usage_error = [](const std::string& m) {
        return Gateway_parse {Exit_usage, "ravik-can gateway: " + m};
    };
    Parsed_options parsed;
    if (const std::string problem = Parse_options(argc, argv, Gateway_table, parsed); !problem.empty())
        return usage_error(problem + " (see ravik-can gateway --help)");
    for (const Given_option& g : parsed.given) {
        int64_t v = 0;
        bool valid = true;
        std::string reason;
        if (Is(g, "help")) {
            return {Exit_ok, {}};
        } else if (Is(g, "library") && g.value.empty()) {
            // Caught before Take_link_option is handed the empty path. As `reason` stays empty,
            // the user gets the general message below.
            valid = false;
        } else if (Take_link_option(g, o, valid, reason)) {
            // device, bit rate, line, status, library
        } else if (Is(g, "create")) {
            o.create = true;
        } else if (Is(g, "keep-going")) {
            o.keep_going = true;
        } else if (Is(g, "no-loopback")) {
            o.interface_echoes = false;
        } else if (Is(g, "receive-buffer")) {
            // The upper bound, 1073741823, keeps the conversion to int in range, and still fits an
            // int after Linux doubles a requested socket buffer size.
            valid = Parse_number(g.value, 4096, INT_MAX / 2, v);
            o.receive_buffer = int(v);
        }
        if (!valid && !reason.empty()) return usage_error("--" + std::string(g.option->name) + ": " + reason);
        if (!valid)
            return usage_error(
                "--" + std::string(g.option->name) + " needs a valid value, not '" + g.value + "'");
    }
    // operands[0] is "gateway".
    if (parsed.operands.size() < 2)
        return usage_error("name the SocketCAN interface, e.g. ravik-can gateway vcan0");
    // For "gateway vcan0 123:7FF" this is vcan0, and the loop below starts at 123:7FF. Only the
    // spelling is checked here, not whether the interface exists.
    o.interface = parsed.operands[1];
    if (const std::string problem = Check_interface_name(o.interface); !problem.empty())
        return usage_error("bad interface name '" + o.interface + "': " + problem);
    for (size_t i = 2; i < parsed.operands.size(); ++i) {
        if (const std::string problem = Parse_filters(parsed.operands[i], o.filters); !problem.empty())
            return usage_error("bad filter " + problem);
    }
    // The default exit code of -1 tells Gateway_command to go on and run.
    return {};
}

// Gives one line without a newline, which the caller adds. A counter added to Gateway_stats shows
// up only once it is added here too.
std::string Stats_text(const Gateway_stats& s, int32_t device, const std::string& interface)
{
    const std::string& i = interface;
    auto n = [](uint64_t v) { return std::to_string(v); };
    return "ravik" + std::to_string(device) + " <-> " + i + ": " + n(s.to_interface) + " frames to " + i +
        ", " + n(s.from_interface) + " from " + i + ", " + n(s.filtered) + " kept back by the filters, " +
        n(s.returns) + " returns not repeated, " + n(s.fd_refused) + " CAN FD refused, " + n(s.not_frames) +
        " error frames ignored, " + n(s.kernel_dropped) + " dropped by the kernel, " + n(s.write_failed) +
        " not taken by " + i + ", " + n(s.waits) + " waits for the queue, " + n(s.link_losses) +
        " link losses, " + n(s.error_frames) + " error frames written (" + n(s.error_retries) + " retries)";
}

} // namespace ravik::gateway
