// ravik-can: the RAVIK interface from the command line, through RAVDLL's
// exports only, the way any host program uses the library.
#include "tools/ravik_can_frame.h"
#include "tools/ravik_can_ravdll.h"
#include "tools/serve/serve.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* Usage_text =
    "usage: ravik-can [options] list\n"
    "       ravik-can [options] dump\n"
    "       ravik-can [options] send FRAME...\n"
    "       ravik-can serve [options]   (a socketcand server: ravik-can serve --help)\n"
    "\n"
    "  list            the attached interfaces, index and description\n"
    "  dump            start the link and print received frames, candump style,\n"
    "                  until Ctrl-C (or --count / --timeout)\n"
    "  send FRAME...   send frames in cansend syntax: 123#1122, 12345678#R, 7FF#11.22\n"
    "                  Each frame is queued after the previous one came back: a\n"
    "                  frame counts as sent when the interface returns it (its\n"
    "                  loopback, printed candump style) within --wait seconds.\n"
    "                  With --no-loopback all frames are queued and count as sent\n"
    "                  when the link is still up --wait seconds later.\n"
    "\n"
    "options:\n"
    "  --device N      interface index (default 0)\n"
    "  --bitrate R     CAN bit rate in bit/s\n"
    "  --line L        select CAN line L\n"
    "  --status S      set the line status to S\n"
    "                  (applied after connecting, in the order line, bit rate, status)\n"
    "  --count N       dump: stop after N frames\n"
    "  --timeout S     dump: stop after S seconds\n"
    "  --wait S        send: seconds to wait for each loopback (default 5)\n"
    "  --no-loopback   send: the interface does not return sent frames\n"
    "  --library PATH  RAVDLL to load instead of the one beside the program\n"
    "  --help          this text\n"
    "\n"
    "exit codes: 0 done; 1 link lost, no answer, frame refused or not returned;\n"
    "            2 wrong firmware on the interface; 3 no driver, no interface or\n"
    "            open failed; 64 usage error\n";

enum Exit_code : int {
    Exit_ok = 0,
    Exit_link = 1,
    Exit_firmware = 2,
    Exit_setup = 3,
    Exit_usage = 64,
};

// The connect command goes out 1-2 s after the start; this leaves room for two repeats.
constexpr double Connect_timeout_s = 6.0;
// How often a wait looks at the Ctrl-C flag.
constexpr auto Interrupt_poll = std::chrono::milliseconds(100);

struct Options {
    const char* library = nullptr;
    int32_t device = 0;
    std::optional<int32_t> bitrate, line, status;
    long count = -1;
    double timeout_s = -1;
    double wait_s = 5;
    bool no_loopback = false;
    std::string command;
    std::vector<std::string> operands;
};

// What the library's thread hands to the main thread.
struct Event {
    bool is_frame;
    int32_t code;
    uint32_t identifier;
    uint8_t data[8];
    int32_t length;
    bool has_data;
    int64_t time_us;
};

// Callback side and main side meet here. Allocated once and never freed: the
// library's thread may still call in while the process exits.
struct Session_state {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Event> events;
};
Session_state* const Session = new Session_state;
std::atomic<bool> Interrupted {false};
Ravdll_exports Dll;

int64_t Now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void Post(const Event& e)
{
    {
        std::lock_guard<std::mutex> hold(Session->lock);
        Session->events.push_back(e);
    }
    Session->changed.notify_one();
}

void RAVDLL_CALL On_receive(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t /*timestamp*/)
{
    Event e {};
    e.is_frame = true;
    e.identifier = identifier;
    e.length = length;
    e.has_data = data != nullptr;
    if (data && length > 0) std::memcpy(e.data, data, static_cast<size_t>(length < 8 ? length : 8));
    e.time_us = Now_us();
    Post(e);
}

void RAVDLL_CALL On_error(int32_t code)
{
    Event e {};
    e.code = code;
    e.time_us = Now_us();
    Post(e);
}

void On_signal(int) { Interrupted.store(true); }

// Next event before `deadline` (none: wait until interrupted); empty on time-out or Ctrl-C.
std::optional<Event> Next_event(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::unique_lock<std::mutex> hold(Session->lock);
    for (;;) {
        // Ctrl-C first: under steady traffic the queue may never run empty.
        if (Interrupted.load()) return std::nullopt;
        if (!Session->events.empty()) {
            Event e = Session->events.front();
            Session->events.pop_front();
            return e;
        }
        auto until = std::chrono::steady_clock::now() + Interrupt_poll;
        if (deadline) {
            if (std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
            if (*deadline < until) until = *deadline;
        }
        Session->changed.wait_until(hold, until);
    }
}

std::optional<Event> Pending_code()
{
    std::lock_guard<std::mutex> hold(Session->lock);
    for (auto it = Session->events.begin(); it != Session->events.end(); ++it) {
        if (!it->is_frame) {
            Event e = *it;
            Session->events.erase(it);
            return e;
        }
    }
    return std::nullopt;
}

std::chrono::steady_clock::time_point After(double seconds)
{
    return std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
}

void Print_frame(const Options& o, const Event& e)
{
    const std::string line =
        Dump_line(e.time_us, o.device, e.identifier, e.has_data ? e.data : nullptr, e.length);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Print_code(const Options& o, int32_t code)
{
    std::fprintf(stderr, "ravik-can: ravik%d: code %d: %s\n", o.device, code, Code_meaning(code));
}

// The exit code a fatal code from the running link leads to, or -1 when it is not fatal.
int Fatal_exit(int32_t code)
{
    switch (code) {
    case RAVDLL_NO_ANSWER: return Exit_link;
    case RAVDLL_WRONG_FIRMWARE: return Exit_firmware;
    default: return -1;
    }
}

bool Parse_int(const char* text, long min, long max, long& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno || end == text || *end || v < min || v > max) return false;
    out = v;
    return true;
}

bool Parse_seconds(const char* text, double& out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end || !(v >= 0) || v > 1e6) return false;
    out = v;
    return true;
}

// Returns -1 when the options are good, else the exit code.
int Parse_options(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long v = 0;
        auto number = [&](long min, long max) { return value && Parse_int(value, min, max, v); };
        bool valid = true;
        bool takes_value = true;
        if (a == "--help" || a == "-h") {
            std::fputs(Usage_text, stdout);
            return Exit_ok;
        } else if (a == "--library") {
            valid = value != nullptr;
            o.library = value;
        } else if (a == "--device") {
            valid = number(0, INT32_MAX);
            o.device = static_cast<int32_t>(v);
        } else if (a == "--bitrate") {
            valid = number(1, INT32_MAX);
            o.bitrate = static_cast<int32_t>(v);
        } else if (a == "--line") {
            valid = number(0, 255);
            o.line = static_cast<int32_t>(v);
        } else if (a == "--status") {
            valid = number(0, 255);
            o.status = static_cast<int32_t>(v);
        } else if (a == "--count") {
            valid = number(1, LONG_MAX);
            o.count = v;
        } else if (a == "--timeout") {
            valid = value && Parse_seconds(value, o.timeout_s);
        } else if (a == "--wait") {
            valid = value && Parse_seconds(value, o.wait_s);
        } else if (a == "--no-loopback") {
            o.no_loopback = true;
            takes_value = false;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "ravik-can: unknown option %s\n", a.c_str());
            return Exit_usage;
        } else {
            if (o.command.empty())
                o.command = a;
            else
                o.operands.push_back(a);
            takes_value = false;
        }
        if (!valid) {
            std::fprintf(stderr, "ravik-can: %s needs a valid value\n", a.c_str());
            return Exit_usage;
        }
        if (takes_value) ++i;
    }
    if (o.command != "list" && o.command != "dump" && o.command != "send") {
        std::fputs(Usage_text, stderr);
        return Exit_usage;
    }
    if ((o.command == "send") == o.operands.empty()) {
        if (o.command == "send")
            std::fprintf(stderr, "ravik-can: send needs at least one frame\n");
        else
            std::fprintf(stderr, "ravik-can: %s takes no operands\n", o.command.c_str());
        return Exit_usage;
    }
    return -1;
}

// Loads the library and constructs it. Returns -1 on success, else the exit code.
int Construct(const Options& o)
{
    std::string problem;
    if (!Load_ravdll(o.library, Dll, problem)) {
        std::fprintf(stderr, "ravik-can: %s\n", problem.c_str());
        return Exit_setup;
    }
    Dll.Register_error_event(On_error);
    if (Dll.Construct_Commdev()) return -1;
    const std::optional<Event> e = Pending_code();
    if (e && e->code == RAVDLL_NO_DRIVER)
        std::fprintf(stderr, "ravik-can: no driver: the FTDI D2XX driver library cannot be loaded\n");
    else if (e && e->code == RAVDLL_NO_DEVICE)
        std::fprintf(stderr, "ravik-can: no interface attached\n");
    else
        std::fprintf(stderr, "ravik-can: the driver cannot list the interfaces\n");
    return Exit_setup;
}

int Run_list(const Options& o)
{
    if (int rc = Construct(o); rc >= 0) return rc;
    const int32_t count = Dll.Get_number_connected_device();
    for (int32_t i = 0; i < count; ++i) {
        const char* name = nullptr;
        Dll.Get_name_device(&name, i);
        std::printf("%d  %s\n", i, name ? name : "");
    }
    return Exit_ok;
}

// Queues one command; on refusal says which and why.
bool Queue_command(const char* what, ravdll_bool queued)
{
    if (queued) return true;
    const std::optional<Event> e = Pending_code();
    std::fprintf(stderr, "ravik-can: %s refused: %s\n", what, e ? Code_meaning(e->code) : "no reason given");
    return false;
}

// Starts the link, waits for the connected notification and applies the
// line options. Returns -1 when the link is up, else the exit code.
int Start_link(const Options& o)
{
    if (int rc = Construct(o); rc >= 0) return rc;
    const int32_t count = Dll.Get_number_connected_device();
    if (o.device >= count) {
        std::fprintf(stderr, "ravik-can: no interface %d (%d attached)\n", o.device, count);
        return Exit_setup;
    }
    Dll.Register_resive_event(On_receive);
    Dll.Start_Commdev(o.device);
    // Start's own failures are reported before it returns.
    if (const std::optional<Event> e = Pending_code()) {
        Print_code(o, e->code);
        Dll.Stop_Commdev();
        return e->code == RAVDLL_OPEN_FAILED ? Exit_setup : Exit_link;
    }

    const auto deadline = After(Connect_timeout_s);
    for (;;) {
        const std::optional<Event> e = Next_event(deadline);
        if (!e) {
            Dll.Stop_Commdev();
            if (Interrupted.load()) return Exit_link;
            std::fprintf(
                stderr, "ravik-can: no answer from ravik%d within %.0f s\n", o.device, Connect_timeout_s);
            return Exit_link;
        }
        if (e->is_frame) continue; // nothing of interest arrives before the answer
        if (e->code == RAVDLL_CONNECTED) break;
        Print_code(o, e->code);
        if (int rc = Fatal_exit(e->code); rc >= 0) {
            Dll.Stop_Commdev();
            return rc;
        }
    }

    // Line first: the bit rate and status apply to the selected line.
    if ((o.line && !Queue_command("line selection", Dll.Select_line(uint32_t(*o.line)))) ||
        (o.bitrate && !Queue_command("bit rate", Dll.Set_BR(*o.bitrate))) ||
        (o.status && !Queue_command("line status", Dll.Set_line_status(uint32_t(*o.status))))) {
        Dll.Stop_Commdev();
        return Exit_link;
    }
    return -1;
}

int Run_dump(const Options& o)
{
    // Ctrl-C while connecting is a normal end of a dump too.
    if (int rc = Start_link(o); rc >= 0) return Interrupted.load() ? Exit_ok : rc;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (o.timeout_s >= 0) deadline = After(o.timeout_s);
    long frames = 0;
    int rc = Exit_ok;
    while (o.count < 0 || frames < o.count) {
        const std::optional<Event> e = Next_event(deadline);
        if (!e) break; // time-out or Ctrl-C
        if (e->is_frame) {
            Print_frame(o, *e);
            ++frames;
            continue;
        }
        Print_code(o, e->code);
        if ((rc = Fatal_exit(e->code)) >= 0) break;
        rc = Exit_ok;
    }
    Dll.Stop_Commdev();
    return rc;
}

bool Is_loopback(const Event& e, const Can_frame& f)
{
    if (!e.is_frame || e.identifier != f.identifier || e.length != f.length) return false;
    return f.length == 0 || (e.has_data && std::memcmp(e.data, f.data, size_t(f.length)) == 0);
}

int Run_send(const Options& o)
{
    std::vector<Can_frame> frames;
    for (const std::string& text : o.operands) {
        Can_frame f {};
        if (!Parse_frame(text, f)) {
            std::fprintf(
                stderr, "ravik-can: bad frame '%s' (expected e.g. 123#1122, 12345678#R)\n", text.c_str());
            return Exit_usage;
        }
        frames.push_back(f);
    }
    if (int rc = Start_link(o); rc >= 0) return rc;

    // Handles one event while waiting; returns an exit code when the link is gone.
    auto handle = [&](const Event& e) -> int {
        if (e.is_frame) {
            Print_frame(o, e);
            return -1;
        }
        Print_code(o, e.code);
        return Fatal_exit(e.code);
    };

    for (const Can_frame& f : frames) {
        const std::string text = Frame_text(f);
        if (!Queue_command(text.c_str(), Dll.Send_CAN(f.identifier, f.data, f.length))) {
            Dll.Stop_Commdev();
            return Exit_link;
        }
        if (o.no_loopback) continue;
        const auto deadline = After(o.wait_s);
        for (;;) {
            const std::optional<Event> e = Next_event(deadline);
            if (!e) {
                Dll.Stop_Commdev();
                if (!Interrupted.load())
                    std::fprintf(
                        stderr, "ravik-can: %s did not come back within %g s\n", text.c_str(), o.wait_s);
                return Exit_link;
            }
            if (int rc = handle(*e); rc >= 0) {
                Dll.Stop_Commdev();
                return rc;
            }
            if (Is_loopback(*e, f)) break;
        }
    }
    if (o.no_loopback) {
        // No echo to wait for: the link staying up while the queue drains is the verdict.
        const auto deadline = After(o.wait_s);
        while (const std::optional<Event> e = Next_event(deadline)) {
            if (int rc = handle(*e); rc >= 0) {
                Dll.Stop_Commdev();
                return rc;
            }
        }
        if (Interrupted.load()) {
            Dll.Stop_Commdev();
            return Exit_link;
        }
    }
    Dll.Stop_Commdev();
    return Exit_ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (Serve_requested(argc, argv)) return Serve_command(argc, argv);
    Options o;
    if (int rc = Parse_options(argc, argv, o); rc >= 0) return rc;
    std::signal(SIGINT, On_signal);
    std::signal(SIGTERM, On_signal);
    if (o.command == "list") return Run_list(o);
    if (o.command == "dump") return Run_dump(o);
    return Run_send(o);
}
