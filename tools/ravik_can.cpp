// ravik-can: the RAVIK interface from the command line, through RAVDLL's
// exports only, the way any host program uses the library.
#include "ravdll_client.h"
#include "device_access.h"
#include "exit_codes.h"
#include "gateway.h"
#include "link_bridge.h"
#include "link_settings.h"
#include "options.h"
#include "program_start.h"
#include "ravik_can_attach.h"
#include "ravik_can_frame.h"
#include "serve.h"
#include "stop_signals.h"
#include "timed_wait.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ravik::ravdll_client;
using ravik::device_access::Timer_rounded;
using namespace ravik::tools;
using namespace ravik::serve;
using namespace ravik::gateway;

namespace {

constexpr Option Option_table[] = {
    {"device", 0, "N", "interface index (default 0), index:N, or serial:S by serial number"},
    {"bitrate", 0, "R", "CAN bit rate in bit/s"},
    {"line", 0, "L", "select CAN line L"},
    {"status", 0, "S", "set the line status to S"},
    {"count", 'n', "N", "dump: stop after N frames (0: no limit)"},
    {"timeout", 0, "S", "dump: stop after S seconds"},
    {"idle-timeout", 'T', "MS", "dump: stop after MS milliseconds without a frame"},
    {"timestamp", 't', "MODE", "dump: a absolute (default), A absolute with date, d delta, z from the first"},
    {"device-time", 'H', nullptr, "dump: the interface's clock (ms from its start)"},
    {"extra", 'x', nullptr, "dump: RX/TX marks (all RX: no own frames told)"},
    {"ascii", 'a', nullptr, "dump: the data bytes as ASCII too"},
    {"colour", 'c', nullptr, "dump: each interface in its own colour"},
    {"silent", 's', "LEVEL", "dump: 0 frames, 1 a turning mark, 2 nothing (2 if logging)"},
    {"candump-log", 'l', nullptr, "dump: log into candump-YYYY-MM-DD_HHMMSS.log"},
    {"log", 'f', "FILE", "dump: candump's log format into FILE"},
    {"log-stdout", 'L', nullptr, "dump: print candump's log format instead of the layout"},
    {"wait-echo", 0, nullptr, "send: each frame must come back from the interface"},
    {"no-loopback", 0, nullptr, "send: the interface returns no frames: -v waits for none"},
    {"wait", 0, "S", "send: seconds for --wait-echo (default 5)"},
    {"verbose", 'v', nullptr, "send: print the frames that came back"},
    {"library", 0, "PATH", "RAVDLL to load instead of the one beside the program"},
    {"help", 'h', nullptr, "this text"},
};

std::string Usage_text()
{
    return "usage: ravik-can [options] list\n"
           "       ravik-can [options] dump [IF][,FILTER,...]...\n"
           "       ravik-can [options] send [IF] FRAME...\n"
           "       ravik-can serve [options]   (a socketcand server: ravik-can serve --help)\n"
           "       ravik-can gateway [options] IF   (joins a SocketCAN interface, Linux:\n"
           "                                         ravik-can gateway --help)\n"
           "       ravik-can attach TTY [--name IF]  (the kernel's can_ravik device, Linux:\n"
           "                                         ravik-can attach --help)\n"
           "\n"
           "  list            the attached interfaces, index and description\n"
           "  IF              the interface as candump and cansend name it: ravikN (as\n"
           "                  --device N) or any (the --device given, else ravik0)\n"
           "  dump            start the link and print received frames, candump style,\n"
           "                  until Ctrl-C (or --count / --timeout); times are the host's\n"
           "                  clock, absolute unless -t says otherwise. Filters as\n"
           "                  candump's, on the identifier value with its flags\n"
           "                  (extended 80000000, remote 40000000): 123:7FF passes frames\n"
           "                  whose identifier matches 123 in the mask's bits, extended\n"
           "                  and remote ones too; 123:C00007FF standard data frames only;\n"
           "                  12345678:DFFFFFFF (8 digits: extended) extended ones only;\n"
           "                  0:0 everything; 123~7FF every frame 123:7FF would not pass.\n"
           "                  A frame is shown when any filter passes it, or all with j\n"
           "                  in the list. #ERRMASK is taken, but passes nothing: the\n"
           "                  interface reports no error frames.\n"
           "  send FRAME...   send frames in cansend syntax: 123#1122, 12345678#R, 123#R3,\n"
           "                  7FF#11.22 (classic CAN: no ## CAN FD frames). Prints\n"
           "                  nothing on success, as cansend; -v the frames that came back.\n"
           "                  The frames are queued in order; the program exits 0 once\n"
           "                  the interface confirmed the last (its firmware took it\n"
           "                  for the bus), and 1 when the link is lost first (a frame\n"
           "                  it never takes: after the library's repeats, about 22 s).\n"
           "                  With --wait-echo each frame is queued after the previous\n"
           "                  one came back, and must come back within --wait seconds.\n"
           "                  --no-loopback: -v waits for no returns.\n"
           "\n"
           "options (line, bit rate and status are applied after connecting, in that order):\n" +
        Options_usage(Option_table) +
        "\n"
        "exit codes: 0 done; 1 link lost, no answer, frame refused or not returned;\n"
        "            2 wrong firmware on the interface; 3 no driver, no interface,\n"
        "            open failed or the log file cannot be written; 64 usage error\n";
}

// How long -v waits for the frames to come back after the last was confirmed.
constexpr double Return_wait_s = 0.5;

// candump -s: what dump shows on stdout.
enum class Silence { show = 0, turning_mark = 1, nothing = 2 };

struct Options : Link_settings {
    long count = -1;
    double timeout_s = -1;
    long idle_ms = -1; // -T
    bool device_time = false;
    bool extra = false;
    bool ascii = false;
    bool colour = false;
    std::optional<Silence> silence; // default: show, nothing when logging
    bool candump_log = false;       // -l: the log file named as candump names it
    double wait_s = 5;
    bool no_loopback = false;
    bool wait_echo = false;
    bool verbose = false;
    Time_mode time_mode = Time_mode::absolute;
    bool date = false;       // -t A: the local date and time
    std::string log_path;    // empty: no log file
    bool log_stdout = false; // candump's log format on stdout
    std::vector<Can_filter> filters;
    bool interface_named = false; // ravikN given as an operand
    std::string command;
    std::vector<std::string> operands;
};

using Event = Link_event;

Link_bridge& Bridge = Link_bridge::Shared();
// send works on a link handle of its own: the interface's confirmation of
// each frame tells when it is on its way. What the signals' thread touches
// is never destroyed: a signal may come while the program exits.
Link_bridge& Send_bridge = *new Link_bridge;
std::atomic<bool> Interrupted {false};
Ravdll_exports Dll;
bool Stdout_closed = false; // the program was started with stdout closed

// A log file being opened, which a stop ends the wait for.
struct Opening {
    std::mutex lock;
    std::condition_variable done_or_stop;
    bool done = false;
    std::FILE* file = nullptr;
    int error = 0;
};
std::mutex& Stop_watch_lock = *new std::mutex; // taken before an Opening's lock
std::shared_ptr<Opening>& Stop_watch = *new std::shared_ptr<Opening>;

// On the signals' thread.
void On_stop()
{
    Interrupted.store(true);
    Bridge.Interrupt();
    Send_bridge.Interrupt();
    std::lock_guard watch(Stop_watch_lock);
    if (!Stop_watch) return;
    { std::lock_guard hold(Stop_watch->lock); }
    Stop_watch->done_or_stop.notify_all();
}

// Next event before `deadline` (none: wait until interrupted); empty on time-out or Ctrl-C.
std::optional<Event> Next_event(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    return Bridge.Next(deadline, Interrupted);
}

std::chrono::steady_clock::time_point After(double seconds)
{
    return std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
}

void Print_frame(const Options& o, const Event& e)
{
    const std::string line = Dump_line(Time_mode::absolute, e.time_us, o.device, e.frame);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Print_code(const Options& o, int32_t code)
{
    // RAVDLL found the driver by the same name: the driver tells why its open failed.
    namespace access = ravik::device_access;
    const std::string cause =
        code == RAVDLL_OPEN_FAILED && access::Load_driver() ? access::Open_failure_cause(o.device) : "";
    std::fprintf(stderr, "ravik-can: ravik%d: code %d: %s%s%s\n", o.device, code, Ravdll_code_text(code),
        cause.empty() ? "" : ": ", cause.c_str());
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

// "ravik0", "ravik12", "any": an interface as candump and cansend name it.
bool Is_interface_name(const std::string& name)
{
    if (name == "any") return true;
    if (name.rfind("ravik", 0) != 0 || name.size() == 5 || name.size() > 14) return false;
    return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "can0", "vcan1", "PCAN_USBBUS1": a name given where candump takes an
// interface, rather than a filter (ID:MASK, ID~MASK, #ERRMASK, j, or hex
// digits meant as one).
bool Looks_like_interface(const std::string& name)
{
    if (name.empty() || name == "j" || name == "J" || name.find_first_of(":~#") != std::string::npos) return false;
    return !std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(uint8_t(c)) != 0; });
}

// Takes the interface an operand names; "any" keeps the --device given. Empty, or what is wrong.
std::string Take_interface(const std::string& name, Options& o)
{
    if (!Is_interface_name(name))
        return "'" + name + "' is not an interface: ravikN (ravik0, ravik1, ...) or any";
    if (name == "any") return {};
    const long long index = std::atoll(name.c_str() + 5);
    if (index > INT32_MAX) return "no interface " + name;
    if (o.interface_named && o.device != int32_t(index))
        return "one interface at a time: " + name + " and ravik" + std::to_string(o.device);
    o.device = int32_t(index);
    o.interface_named = true;
    return {};
}

// Returns -1 when the options are good, else the exit code.
int Parse_command_line(int argc, char** argv, Options& o)
{
    Parsed_options parsed;
    if (const std::string problem = Parse_options(argc, argv, Option_table, parsed); !problem.empty()) {
        std::fprintf(stderr, "ravik-can: %s (see --help)\n", problem.c_str());
        return Exit_usage;
    }
    bool help = false;
    for (const Given_option& g : parsed.given) {
        const std::string name = g.option->name;
        int64_t v = 0;
        bool valid = true;
        std::string reason;
        if (name == "help") {
            help = true;
        } else if (Take_link_option(g, o, valid, reason)) {
            // device, bit rate, line, status, library
        } else if (name == "count") {
            // candump's -n 0: no limit.
            valid = Parse_number_or_hex(g.value, 0, LONG_MAX, v);
            o.count = v == 0 ? -1 : long(v);
        } else if (name == "timeout") {
            valid = Parse_seconds(g.value, o.timeout_s);
        } else if (name == "idle-timeout") {
            valid = Parse_number(g.value, 1, INT32_MAX, v);
            o.idle_ms = long(v);
        } else if (name == "device-time") {
            o.device_time = true;
        } else if (name == "extra") {
            o.extra = true;
        } else if (name == "ascii") {
            o.ascii = true;
        } else if (name == "colour") {
            o.colour = true;
        } else if (name == "silent") {
            valid = Parse_number(g.value, 0, 2, v);
            o.silence = Silence(v);
        } else if (name == "candump-log") {
            o.candump_log = true;
        } else if (name == "wait") {
            valid = Parse_seconds(g.value, o.wait_s);
        } else if (name == "no-loopback") {
            o.no_loopback = true;
        } else if (name == "verbose") {
            o.verbose = true;
        } else if (name == "wait-echo") {
            o.wait_echo = true;
        } else if (name == "timestamp") {
            struct Mode {
                const char* name;
                Time_mode mode;
                bool date;
            };
            static constexpr Mode Modes[] = {{"a", Time_mode::absolute, false}, {"A", Time_mode::absolute, true},
                {"d", Time_mode::delta, false}, {"z", Time_mode::zero, false}};
            const Mode* m = std::find_if(
                std::begin(Modes), std::end(Modes), [&](const Mode& x) { return g.value == x.name; });
            valid = m != std::end(Modes);
            if (valid) o.time_mode = m->mode, o.date = m->date;
            else
                reason = "needs a valid value: a (absolute), A (absolute with date), d (delta) or z (from the "
                         "first frame), not '" + g.value + "'";
        } else if (name == "log") {
            valid = !g.value.empty();
            o.log_path = g.value;
        } else if (name == "log-stdout") {
            o.log_stdout = true;
        }
        if (!valid && reason.rfind("needs", 0) == 0) {
            std::fprintf(stderr, "ravik-can: --%s %s\n", name.c_str(), reason.c_str());
            return Exit_usage;
        }
        if (!valid && !reason.empty()) {
            std::fprintf(stderr, "ravik-can: --%s: %s\n", name.c_str(), reason.c_str());
            return Exit_usage;
        }
        if (!valid) {
            std::fprintf(stderr, "ravik-can: --%s needs a valid value\n", name.c_str());
            return Exit_usage;
        }
    }
    if (!parsed.operands.empty()) {
        o.command = parsed.operands.front();
        o.operands.assign(parsed.operands.begin() + 1, parsed.operands.end());
    }
    const bool known = o.command == "list" || o.command == "dump" || o.command == "send";
    if (!o.command.empty() && !known) {
        std::fprintf(stderr, "ravik-can: unknown command '%s' (see ravik-can --help)\n", o.command.c_str());
        return Exit_usage;
    }
    if (help) {
        std::fputs(Usage_text().c_str(), stdout);
        return Exit_ok;
    }
    if (!known) {
        std::fputs(Usage_text().c_str(), stderr);
        return Exit_usage;
    }
    if (o.command == "send" && !o.operands.empty() && o.operands.front().find('#') == std::string::npos) {
        if (const std::string problem = Take_interface(o.operands.front(), o); !problem.empty()) {
            std::fprintf(stderr, "ravik-can: %s\n", problem.c_str());
            return Exit_usage;
        }
        o.operands.erase(o.operands.begin());
    }
    if (o.command == "send" && o.operands.empty()) {
        std::fprintf(stderr, "ravik-can: send needs at least one frame\n");
        return Exit_usage;
    }
    if (o.command == "list" && !o.operands.empty()) {
        std::fprintf(stderr, "ravik-can: list takes no operands\n");
        return Exit_usage;
    }
    if (o.candump_log && !o.log_path.empty()) {
        std::fprintf(stderr, "ravik-can: -l names the log file itself: give -l or -f FILE\n");
        return Exit_usage;
    }
    if (o.wait_echo && o.no_loopback) {
        std::fprintf(stderr, "ravik-can: --wait-echo and --no-loopback exclude each other\n");
        return Exit_usage;
    }
    if (o.command == "dump") {
        bool error_mask = false;
        for (std::string text : o.operands) {
            // candump's "ravik0,123:7FF": the interface, then its filters.
            const std::string name = text.substr(0, text.find(','));
            if (Is_interface_name(name) || Looks_like_interface(name)) {
                if (const std::string problem = Take_interface(name, o); !problem.empty()) {
                    std::fprintf(stderr, "ravik-can: %s\n", problem.c_str());
                    return Exit_usage;
                }
                text.erase(0, name.size() + (name.size() < text.size()));
                if (text.empty()) continue;
            }
            if (const std::string problem = Parse_filters(text, o.filters, &error_mask); !problem.empty()) {
                std::fprintf(stderr, "ravik-can: bad filter %s\n", problem.c_str());
                return Exit_usage;
            }
        }
        // candump's logging recipe any,0:0,#FFFFFFFF: taken, said once.
        if (error_mask)
            std::fprintf(stderr, "ravik-can: the error mask passes nothing: the interface reports no error frames\n");
    }
    return -1;
}

// Loads the library and constructs it. Returns -1 on success, else the exit code.
int Construct(const Options& o)
{
    std::string problem;
    if (!Load_link_library(o, Dll, problem)) {
        std::fprintf(stderr, "ravik-can: %s\n", problem.c_str());
        return Exit_setup;
    }
    Dll.Register_error_event(Link_bridge::On_error);
    if (Dll.Construct_Commdev()) return -1;
    const std::optional<Event> e = Bridge.Take_code();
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
    int32_t count = 0;
    if (Dll.Ravdll_list_interfaces(&count) != RAVDLL_STATUS_OK) count = 0;
    // The serial number as --device takes it.
    for (int32_t i = 0; i < count; ++i) {
        Ravdll_interface info {};
        if (Dll.Ravdll_get_interface(i, &info) != RAVDLL_STATUS_OK) continue;
        if (info.serial[0])
            std::printf("%d  %s  serial:%s\n", i, info.description, info.serial);
        else
            std::printf("%d  %s\n", i, info.description);
    }
    return Exit_ok;
}

// Says what the library refused, and why: the reason waits on the bridge.
void Say_refused(const char* what)
{
    const std::optional<Event> e = Bridge.Take_code();
    std::fprintf(
        stderr, "ravik-can: %s refused: %s\n", what, e ? Ravdll_code_text(e->code) : "no reason given");
}

// Stops the link when the command ends, on whichever path it ends.
class Link_guard {
public:
    Link_guard() = default;
    Link_guard(const Link_guard&) = delete;
    Link_guard& operator=(const Link_guard&) = delete;
    ~Link_guard()
    {
        if (started_) Dll.Stop_Commdev();
    }
    void Start(int32_t device)
    {
        started_ = true;
        Dll.Start_Commdev(device);
    }

private:
    bool started_ = false;
};

// Loads and constructs the library and chooses the interface the options
// name. Returns -1 when one is chosen, else the exit code.
int Construct_and_choose(Options& o)
{
    if (int rc = Construct(o); rc >= 0) return rc;
    if (std::string problem; !Choose_link_device(Dll, o, problem)) {
        std::fprintf(stderr, "ravik-can: %s\n", problem.c_str());
        return Exit_setup;
    }
    const int32_t count = Dll.Get_number_connected_device();
    if (o.device >= count) {
        std::fprintf(stderr, "ravik-can: no interface %d (%d attached)\n", o.device, count);
        return Exit_setup;
    }
    return -1;
}

// Starts the link, waits for the connected notification and applies the
// line options. Returns -1 when the link is up, else the exit code.
int Start_link(Options& o, Link_guard& link)
{
    if (int rc = Construct_and_choose(o); rc >= 0) return rc;
    Dll.Register_resive_event(Link_bridge::On_receive);
    link.Start(o.device);
    // Start's own failures are reported before it returns.
    if (const std::optional<Event> e = Bridge.Take_code()) {
        Print_code(o, e->code);
        return e->code == RAVDLL_OPEN_FAILED ? Exit_setup : Exit_link;
    }

    const auto deadline = std::chrono::steady_clock::now() + Connect_timeout;
    for (;;) {
        const std::optional<Event> e = Next_event(deadline);
        if (!e) {
            if (Interrupted.load()) return Exit_link;
            std::fprintf(stderr, "ravik-can: no answer from ravik%d within %lld s\n", o.device,
                static_cast<long long>(Connect_timeout.count()));
            return Exit_link;
        }
        if (e->is_frame) continue; // nothing of interest arrives before the answer
        if (e->code == RAVDLL_CONNECTED) break;
        Print_code(o, e->code);
        if (int rc = Fatal_exit(e->code); rc >= 0) { return rc; }
    }

    if (const char* refused = Apply_line_settings(Dll, o)) {
        Say_refused(refused);
        return Exit_link;
    }
    return -1;
}

// candump -l's file name: candump-YYYY-MM-DD_HHMMSS.log, the local time.
std::string Candump_log_name()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    Local_time(now, local);
    char name[64];
    std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", &local);
    return name;
}

// One place dump writes its records to: stdout or the log file. Unbuffered
// and written record by record, so that a write that fails is known to have
// left whole records before it, and what it left of the last one.
class Record_sink {
public:
    Record_sink(std::FILE* file, std::string name, bool closed) : file_(file), name_(std::move(name)), closed_(closed)
    {
        if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
    }
    Record_sink(const Record_sink&) = delete;
    Record_sink& operator=(const Record_sink&) = delete;

    enum class Result { written, reader_gone, failed };
    Result Write(const std::string& record)
    {
        const std::string line = record + "\n";
        errno = 0;
        const size_t n = closed_ ? 0 : std::fwrite(line.data(), 1, line.size(), file_);
        if (n == line.size()) {
            ++records_;
            return Result::written;
        }
        const int e = closed_ ? EBADF : errno ? errno : EIO;
        std::clearerr(file_);
        if (e == EPIPE) {
            // candump | head: the reader had what it wanted.
            if (file_ != stdout)
                std::fprintf(stderr, "ravik-can: the reader of %s went away after %lu records\n", name_.c_str(),
                    records_);
            return Result::reader_gone;
        }
        std::string part;
        if (n > 0)
            part = ", then " + std::to_string(n) + " of the next record's " + std::to_string(line.size()) +
                " bytes (cut short)";
        std::fprintf(stderr, "ravik-can: cannot write %s: %s: %lu records written%s\n", name_.c_str(),
            std::strerror(e), records_, part.c_str());
        return Result::failed;
    }

private:
    std::FILE* file_;
    const std::string name_;
    const bool closed_;
    unsigned long records_ = 0;
};

// Opens the log for writing. A FIFO's open waits for its reader: the wait
// ends at `give_up` or at a stop, on a thread of its own, since an open
// cannot be given a deadline. Null with `why` (an errno value, or 0 for a
// stop or the time-out) when there is no file.
std::FILE* Open_log(const std::string& path, std::optional<std::chrono::steady_clock::time_point> give_up, int& why)
{
    const auto opening = std::make_shared<Opening>();
    std::thread opener([opening, path] {
        std::FILE* f = Open_file(path.c_str(), "w");
        const int e = errno;
        std::lock_guard hold(opening->lock);
        opening->file = f;
        opening->error = e;
        opening->done = true;
        opening->done_or_stop.notify_all();
    });
    {
        std::lock_guard watch(Stop_watch_lock);
        Stop_watch = opening;
    }
    bool done = false;
    {
        std::unique_lock hold(opening->lock);
        const auto ended = [&] { return opening->done || Interrupted.load(); };
        if (give_up)
            opening->done_or_stop.wait_until(hold,
                std::chrono::steady_clock::now() + Timer_rounded(*give_up - std::chrono::steady_clock::now()),
                ended);
        else
            opening->done_or_stop.wait(hold, ended);
        done = opening->done;
    }
    {
        std::lock_guard watch(Stop_watch_lock);
        Stop_watch.reset();
    }
    if (done) {
        opener.join();
        why = opening->error;
        return opening->file;
    }
    // Still waiting for a reader: being one for a moment ends the wait.
    const int reader = End_open_wait(path.c_str());
    if (reader >= 0) {
        opener.join();
        if (opening->file) std::fclose(opening->file);
        Close_open_wait(reader);
    } else {
        opener.detach(); // a wait of another kind: the process ends with it
    }
    why = 0;
    return nullptr;
}

// Where dump writes the frames it shows: the normal layout or candump's log
// format on stdout, and the log file.
class Dump_output {
public:
    // Returns -1 when ready, else the exit code: the log file cannot be
    // written, or a stop or the time-out came while it was being opened.
    int Open(const Options& o, std::optional<std::chrono::steady_clock::time_point> give_up)
    {
        o_ = &o;
        style_ = {o.extra, o.ascii, o.colour};
        const std::string path = o.candump_log ? Candump_log_name() : o.log_path;
        // candump is silent while it logs, unless told otherwise.
        silence_ = o.silence.value_or(path.empty() ? Silence::show : Silence::nothing);
        stdout_.emplace(stdout, "stdout", Stdout_closed);
        if (path.empty()) return -1;
        int why = 0;
        log_file_ = Open_log(path, give_up, why);
        if (!log_file_) {
            if (why != 0) {
                std::fprintf(stderr, "ravik-can: cannot write %s: %s\n", path.c_str(), std::strerror(why));
                return Exit_setup;
            }
            if (!Interrupted.load())
                std::fprintf(stderr, "ravik-can: nothing opened %s for reading within %g s: nothing logged\n",
                    path.c_str(), o.timeout_s);
            return Exit_ok;
        }
        log_.emplace(log_file_, path, false);
        if (o.candump_log) std::fprintf(stderr, "ravik-can: logging to %s\n", path.c_str());
        return -1;
    }
    ~Dump_output()
    {
        if (log_file_) std::fclose(log_file_);
        if (turned_) std::fputs(" \b", stdout); // clears the turning mark
    }
    // Shows one frame; -1, or the exit code when an output cannot take it.
    int Frame(const Event& e)
    {
        const int64_t time_us = o_->device_time ? int64_t(e.device_ms) * 1000 : e.time_us;
        if (log_) {
            if (const int rc = Verdict(log_->Write(Log_line(time_us, o_->device, e.frame))); rc >= 0) return rc;
        }
        if (silence_ == Silence::nothing) return -1;
        if (silence_ == Silence::turning_mark) {
            // candump -s 1: a mark that turns with each frame.
            static constexpr char Marks[] = "|/-\\";
            std::fprintf(stdout, "%c\b", Marks[turned_++ % 4]);
            return -1;
        }
        if (o_->log_stdout) return Verdict(stdout_->Write(Log_line(time_us, o_->device, e.frame)));
        // candump's delta and zero times start at the first frame.
        if (!first_us_) first_us_ = previous_us_ = time_us;
        const int64_t shown = o_->time_mode == Time_mode::delta ? time_us - previous_us_
            : o_->time_mode == Time_mode::zero                  ? time_us - *first_us_
                                                                : time_us;
        previous_us_ = time_us;
        if (!o_->date) return Verdict(stdout_->Write(Dump_line(o_->time_mode, shown, o_->device, e.frame, style_)));
        // candump -t A: "(2027-01-04 01:30:00.123456)", the local time.
        std::tm local {};
        Local_time(std::time_t(time_us / 1000000), local);
        char date[40];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        char micros[16];
        std::snprintf(micros, sizeof micros, ".%06d", int(time_us % 1000000));
        return Verdict(
            stdout_->Write(Dump_line(o_->time_mode, shown, o_->device, e.frame, style_, std::string(date) + micros)));
    }

private:
    static int Verdict(Record_sink::Result r)
    {
        switch (r) {
        case Record_sink::Result::written: return -1;
        case Record_sink::Result::reader_gone: return Exit_ok;
        case Record_sink::Result::failed: return Exit_setup;
        }
        return -1;
    }

    const Options* o_ = nullptr;
    Dump_style style_;
    Silence silence_ = Silence::show;
    std::FILE* log_file_ = nullptr;
    std::optional<Record_sink> stdout_, log_;
    unsigned turned_ = 0;
    std::optional<int64_t> first_us_;
    int64_t previous_us_ = 0;
};

int Run_dump(Options& o)
{
    // --timeout bounds the wait for a reader of the log too.
    std::optional<std::chrono::steady_clock::time_point> give_up;
    if (o.timeout_s >= 0) give_up = After(o.timeout_s);
    Dump_output out;
    if (int rc = out.Open(o, give_up); rc >= 0) return rc;
    // Ctrl-C while connecting is a normal end of a dump too.
    Link_guard link;
    if (int rc = Start_link(o, link); rc >= 0) return Interrupted.load() ? Exit_ok : rc;
    std::optional<std::chrono::steady_clock::time_point> end;
    if (o.timeout_s >= 0) end = After(o.timeout_s);
    // -T: the idle time counts from the link being up, then from each frame shown.
    std::optional<std::chrono::steady_clock::time_point> idle_end;
    auto restart_idle = [&] {
        if (o.idle_ms > 0) idle_end = After(double(o.idle_ms) / 1000);
    };
    restart_idle();
    long frames = 0;
    int rc = Exit_ok;
    while (o.count < 0 || frames < o.count) {
        std::optional<std::chrono::steady_clock::time_point> deadline = end;
        if (idle_end && (!deadline || *idle_end < *deadline)) deadline = idle_end;
        const std::optional<Event> e = Next_event(deadline);
        if (!e) break; // time-out or Ctrl-C
        if (e->is_frame) {
            if (!Filters_pass(o.filters, e->frame.identifier)) continue;
            if (const int stop = out.Frame(*e); stop >= 0) {
                rc = stop;
                break;
            }
            restart_idle();
            ++frames;
            continue;
        }
        Print_code(o, e->code);
        if ((rc = Fatal_exit(e->code)) >= 0) break;
        rc = Exit_ok;
    }
    return rc;
}

// Closes the link when the command ends, on whichever path it ends.
class Handle_guard {
public:
    Handle_guard() = default;
    Handle_guard(const Handle_guard&) = delete;
    Handle_guard& operator=(const Handle_guard&) = delete;
    ~Handle_guard()
    {
        if (link) Dll.Ravdll_close_link(link);
    }
    Ravdll_link link = 0;
};

// Next event of the send's link before `deadline` (none: until stopped).
std::optional<Event> Next_send_event(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    return Send_bridge.Next(deadline, Interrupted);
}

// One event while a send waits: prints frames that came back with -v;
// returns an exit code when the link is gone, else -1. `confirmed` and
// `returned` follow the highest sequence confirmed and come back.
int Handle_while_sending(const Options& o, const Event& e, uint32_t& confirmed, uint32_t& returned)
{
    if (e.confirmed) {
        confirmed = std::max(confirmed, e.sequence);
        return -1;
    }
    if (e.is_frame) {
        if (o.verbose) Print_frame(o, e);
        if (e.own) returned = std::max(returned, e.sequence);
        return -1;
    }
    if (e.code == RAVDLL_CONNECTED) return -1;
    Print_code(o, e.code);
    return Fatal_exit(e.code) >= 0 ? Fatal_exit(e.code) : -1;
}

// Opens the link, waits for the connected event and applies the line
// options. Returns -1 when the link is up, else the exit code.
int Open_send_link(Options& o, Handle_guard& link)
{
    if (int rc = Construct_and_choose(o); rc >= 0) return rc;
    char message[512] = {};
    const std::string selector = "index:" + std::to_string(o.device);
    const int32_t status = Dll.Ravdll_open_link(
        selector.c_str(), &Link_bridge::Link_callbacks, &Send_bridge, &link.link, message, int32_t(sizeof message));
    if (status == RAVDLL_STATUS_OPEN_FAILED) {
        // Said as the exports' code 4 is, with its cause (a port in use, no permission).
        Print_code(o, RAVDLL_OPEN_FAILED);
        return Exit_setup;
    }
    if (status != RAVDLL_STATUS_OK) {
        std::fprintf(stderr, "ravik-can: ravik%d: %s\n", o.device, message[0] ? message : Dll.Ravdll_status_text(status));
        return status == RAVDLL_STATUS_NO_RESOURCES ? Exit_link : Exit_setup;
    }
    const auto deadline = std::chrono::steady_clock::now() + Connect_timeout;
    for (;;) {
        const std::optional<Event> e = Next_send_event(deadline);
        if (!e) {
            if (Interrupted.load()) return Exit_link;
            std::fprintf(stderr, "ravik-can: no answer from ravik%d within %lld s\n", o.device,
                static_cast<long long>(Connect_timeout.count()));
            return Exit_link;
        }
        if (e->is_frame || e->confirmed) continue; // nothing of interest arrives before the answer
        if (e->code == RAVDLL_CONNECTED) break;
        Print_code(o, e->code);
        if (int rc = Fatal_exit(e->code); rc >= 0) return rc;
    }
    struct Setting {
        const char* what;
        bool given;
        int32_t (*apply)(const Ravdll_exports&, Ravdll_link, const Options&);
    };
    const Setting settings[] = {
        {"line selection", o.line.has_value(),
            [](const Ravdll_exports& d, Ravdll_link l, const Options& x) { return d.Ravdll_select_line(l, uint32_t(*x.line)); }},
        {"bit rate", o.bitrate.has_value(),
            [](const Ravdll_exports& d, Ravdll_link l, const Options& x) { return d.Ravdll_set_bit_rate(l, *x.bitrate); }},
        {"line status", o.status.has_value(),
            [](const Ravdll_exports& d, Ravdll_link l, const Options& x) {
                return d.Ravdll_set_line_status(l, uint32_t(*x.status));
            }},
    };
    for (const Setting& setting : settings) {
        if (!setting.given) continue;
        if (const int32_t st = setting.apply(Dll, link.link, o); st != RAVDLL_STATUS_OK) {
            std::fprintf(stderr, "ravik-can: %s refused: %s\n", setting.what, Dll.Ravdll_status_text(st));
            return Exit_link;
        }
    }
    return -1;
}

int Run_send(Options& o)
{
    std::vector<Can_frame> frames;
    for (const std::string& text : o.operands) {
        Can_frame f {};
        if (const std::string problem = Parse_frame(text, f); !problem.empty()) {
            std::fprintf(stderr, "ravik-can: bad frame '%s': %s\n", text.c_str(), problem.c_str());
            return Exit_usage;
        }
        frames.push_back(f);
    }
    Handle_guard link;
    if (int rc = Open_send_link(o, link); rc >= 0) return rc;
    uint32_t confirmed = 0, returned = 0, last = 0;
    // Queues one frame, waiting while the queue is full: it gets room as
    // the interface confirms the frames before. -1 when queued, else the exit code.
    auto queue = [&](const Can_frame& f) {
        for (;;) {
            const int32_t st = Dll.Ravdll_send_frame(link.link, f.identifier, f.data, f.length, &last);
            if (st == RAVDLL_STATUS_OK) return -1;
            if (st != RAVDLL_STATUS_QUEUE_FULL && st != RAVDLL_STATUS_STOPPED) {
                std::fprintf(stderr, "ravik-can: %s refused: %s\n", Frame_text(f).c_str(), Dll.Ravdll_status_text(st));
                return int(Exit_link);
            }
            // Room comes with a confirmation; a stopped link's reason comes as an event.
            const std::optional<Event> e = Next_send_event(std::nullopt);
            if (!e) return int(Exit_link);
            if (int rc = Handle_while_sending(o, *e, confirmed, returned); rc >= 0) return rc;
        }
    };
    for (const Can_frame& f : frames) {
        if (int rc = queue(f); rc >= 0) return rc;
        if (!o.wait_echo) continue;
        // --wait-echo: the next frame after this one came back.
        const auto deadline = After(o.wait_s);
        while (returned < last) {
            const std::optional<Event> e = Next_send_event(deadline);
            if (!e) {
                if (!Interrupted.load())
                    std::fprintf(stderr, "ravik-can: %s did not come back within %g s\n", Frame_text(f).c_str(),
                        o.wait_s);
                return Exit_link;
            }
            if (int rc = Handle_while_sending(o, *e, confirmed, returned); rc >= 0) return rc;
        }
    }
    // On its way once the interface confirmed it; a frame it never takes
    // ends the link (code 5) after the library's repeats.
    while (confirmed < last) {
        const std::optional<Event> e = Next_send_event(std::nullopt);
        if (!e) return Exit_link;
        if (int rc = Handle_while_sending(o, *e, confirmed, returned); rc >= 0) return rc;
    }
    // -v shows the frames that come back: an interface that returns them
    // does so right after its confirmation.
    if (o.verbose && !o.no_loopback) {
        const auto deadline = After(Return_wait_s);
        while (returned < last) {
            const std::optional<Event> e = Next_send_event(deadline);
            if (!e) break;
            if (int rc = Handle_while_sending(o, *e, confirmed, returned); rc >= 0) return rc;
        }
    }
    return Interrupted.load() ? Exit_link : Exit_ok;
}

} // namespace

int main(int argc, char** argv)
{
    argv = Utf8_arguments(argc, argv);
    Stdout_closed = Hold_closed_standard_streams();
    if (Serve_requested(argc, argv)) return Serve_command(argc, argv);
    if (Gateway_requested(argc, argv)) return Gateway_command(argc, argv);
    if (Attach_requested(argc, argv)) return Attach_command(argc, argv);
    Options o;
    if (int rc = Parse_command_line(argc, argv, o); rc >= 0) return rc;
    Watch_stop_signals(On_stop);
    if (o.command == "list") return Run_list(o);
    if (o.command == "dump") return Run_dump(o);
    return Run_send(o);
}
