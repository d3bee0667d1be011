#include "ravik_flash.h"

#include "device_access.h"
#include "flash.h"
#include "hex_reader.h"
#include "json_text.h"
#include "options.h"
#include "protocol.h"
#include "loader_signals.h"
#include "transfer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace ravik::tools {

using namespace ravik::device_access;
using namespace ravik::loader;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* Usage =
    "usage: ravik-flash [--device D]... [--no-jump] [--progress=json] [--check] [--driver PATH] FILE.hex\n"
    "       ravik-flash --info FILE.hex\n"
    "       ravik-flash --help\n";

constexpr Option Option_table[] = {
    {"device", 0, "D", "interface: index, serial:SERIAL, description or 'all'; repeatable (default 0)"},
    {"no-jump", 0, nullptr, "send the image as the file gives it (see below)"},
    {"progress", 0, "FORMAT", "'json': one JSON object a line on stdout (see the manual page)"},
    {"check", 0, nullptr, "after flashing, require the firmware's version answer within 6 s"},
    {"driver", 0, "PATH", "load this D2XX driver library instead of the standard one"},
    {"info", 0, nullptr, "only describe the image and what it leaves out; no device is used"},
    {"help", 'h', nullptr, "this text"},
};

constexpr const char* Help_intro =
    "Writes an Intel HEX firmware into a RAVIK interface through its bootloader.\n"
    "Several interfaces are flashed at once, each on its own transfer.\n";
// %lld: Largest_hex_file_mib.
constexpr const char* Help_notes =
    "By default the image's first instruction becomes GOTO 0x7F40, the bootloader's\n"
    "entry; --no-jump leaves it as the file gives it.\n"
    "FILE.hex must be a regular file of at most %lld MiB (a full image is about 90 KB)\n"
    "that ends with its end-of-file record and does not change while it is read.\n"
    "SIGINT (Ctrl-C), SIGTERM, SIGHUP and SIGQUIT stop the transfers: lines cleared, devices\n"
    "closed; a second one ends the program at once.\n"
    "\n"
    "Exit status: 0 done, 1 the interface does not answer (or was disconnected), 2 bad file,\n"
    "3 driver or device problem, 4 flashed but the firmware's check failed, 64 bad usage,\n"
    "128 + the signal when interrupted (130 Ctrl-C). With several interfaces, the worst of them.\n";

struct Options {
    std::vector<std::string> devices; // selectors; empty: interface 0
    bool jump = true;
    bool info = false;
    bool help = false;
    bool json = false;
    bool check = false;
    std::string driver; // empty: the standard one
    std::string file;
};

// Parses the command line; an error text when it is not usable.
std::string Parse(int argc, char** argv, Options& o)
{
    Parsed_options parsed;
    if (std::string problem = Parse_options(argc, argv, Option_table, parsed); !problem.empty())
        return problem;
    for (const Given_option& given : parsed.given) {
        const std::string_view name = given.option->name;
        if (name == "help") {
            o.help = true;
        } else if (name == "no-jump") {
            o.jump = false;
        } else if (name == "info") {
            o.info = true;
        } else if (name == "check") {
            o.check = true;
        } else if (name == "driver") {
            o.driver = given.value;
        } else if (name == "progress") {
            if (given.value != "json" && given.value != "text") return "--progress takes 'json' or 'text'";
            o.json = given.value == "json";
        } else if (name == "device") {
            if (given.value.empty()) return "--device needs an index, serial:SERIAL or a description";
            o.devices.push_back(given.value);
        }
    }
    if (o.devices.size() > 1 && std::find(o.devices.begin(), o.devices.end(), "all") != o.devices.end())
        return "--device all names every interface: no other --device with it";
    if (parsed.operands.size() > 1) return "only one file can be flashed";
    if (!parsed.operands.empty()) o.file = parsed.operands.front();
    if (!o.help && o.file.empty()) return "no file given";
    return {};
}

// Built at compile time: entry i is the CRC remainder of the single byte i, worked out bit by bit,
// lowest bit first. For i = 0x80, seven shifts bring the bit down to 1 and the eighth step gives
// 0xEDB88320.
constexpr std::array<uint32_t, 256> Crc_table = [] {
    std::array<uint32_t, 256> t {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        t[i] = v;
    }
    return t;
}();

// Where a PIC18 keeps what a HEX file holds beside its program, for telling
// what --info leaves out. Program memory ends at 0x1FFFFF at most; the loader
// writes only 0x0000-0x7F3F of it.
struct Region {
    const char* name;
    // Both ends belong to the region.
    uint32_t first, last;
};
// Skipped::Add takes the first row that matches, so the order matters. The first row may start at
// 0 because Add raises addresses to Image_window before the search. The catch-all row must stay
// last.
constexpr Region Regions[] = {
    {"program memory from 0x7F40 (the bootloader's and above)", 0x000000, 0x1FFFFF},
    {"ID locations (0x200000-)", 0x200000, 0x2FFFFF}, {"configuration words (0x300000-)", 0x300000, 0x3FFFFF},
    {"EEPROM data (0xF00000-)", 0xF00000, 0xFFFFFF},
    {"outside PIC18 memory", 0, 0xFFFFFFFF}, // whatever is left
};

// The records left out, per region.
struct Skipped {
    struct Count {
        int32_t records = 0;
        int64_t bytes = 0;
        // The starting values are reversed so that the first record sets both. They are 64 bits
        // wide because a record near 0xFFFFFFFF can end past the 32-bit range.
        uint64_t lowest = UINT64_MAX, highest = 0;
    };
    // Shares its index with Regions; Print_info relies on that to pair counts with names.
    Count counts[std::size(Regions)];

    void Add(uint32_t address, int32_t count)
    {
        // A record running past 0x7F3F counts where its left-out part lies.
        const uint32_t at = std::max<uint32_t>(address, Image_window);
        // The search stops at the last row without testing it, so an address that no range holds,
        // such as 0x400000, lands there.
        size_t r = 0;
        while (r + 1 < std::size(Regions) && !(at >= Regions[r].first && at <= Regions[r].last)) ++r;
        Count& c = counts[r];
        ++c.records;
        c.bytes += count;
        // The range shown uses the address as passed in; the raised one serves just to choose the
        // region.
        c.lowest = std::min<uint64_t>(c.lowest, address);
        c.highest = std::max<uint64_t>(c.highest, uint64_t {address} + static_cast<uint64_t>(count) - 1);
    }
};

void Print_info(const Options& o, const Flash_image& image, const Hex_result& read, const Hex_contents& d,
    const Skipped& skipped, const Flash_env& env)
{
    std::FILE* out = env.out;
    std::fprintf(out, "%s: Intel HEX, %d lines read%s\n", o.file.c_str(), read.line,
        read.Ok() ? ", ends with its end-of-file record" : ", no end-of-file record");
    std::fprintf(out, "used ranges:\n");
    int32_t ranges = 0;
    // Walks the written map one run at a time: a is the run's first byte, b grows to its last, and
    // a then moves to b so that the loop goes on behind the run. With bytes 0 to 3 and 8 written,
    // it prints 0x0000-0x0003 with 4 bytes and 0x0008-0x0008 with 1 byte.
    for (int32_t a = 0; a < Image_window; ++a) {
        if (!d.written[a]) continue;
        int32_t b = a;
        while (b + 1 < Image_window && d.written[b + 1]) ++b;
        std::fprintf(out, "  0x%04X-0x%04X  %5d bytes\n", a, b, b - a + 1);
        ++ranges;
        a = b;
    }
    if (ranges == 0) std::fprintf(out, "  none (the image is all 0xFF)\n");
    std::fprintf(out, "bytes set: %zu of %d (0x0000-0x%04X)\n", d.written.count(), Image_window, End_address);
    std::fprintf(out, "data records: %d stored, %d skipped outside 0x0000-0x%04X\n", d.records_stored,
        d.records_skipped, End_address);
    for (size_t r = 0; r < std::size(Regions); ++r) {
        const Skipped::Count& c = skipped.counts[r];
        if (c.records == 0) continue;
        std::fprintf(out, "  skipped, %s: %d record%s, %lld bytes at 0x%06llX-0x%06llX\n", Regions[r].name,
            c.records, c.records == 1 ? "" : "s", static_cast<long long>(c.bytes),
            static_cast<unsigned long long>(c.lowest), static_cast<unsigned long long>(c.highest));
    }
    // The jump goes into a copy, so both checksums can be printed and the caller's image stays as
    // it was read.
    Flash_image with_jump = image;
    Insert_bootloader_jump(with_jump);
    // The checksums cover the whole window, unset bytes included, so they depend on more than the
    // used ranges.
    std::fprintf(out, "image CRC-32: %08X (%08X with the bootloader jump)\n",
        Image_crc32(image.data(), Image_window), Image_crc32(with_jump.data(), Image_window));
}

// What each ending is called in --progress=json, and how bad it is: the
// worst interface's ending gives the exit status.
struct Outcome_row {
    int exit;
    const char* json;
    int rank;
};
constexpr Outcome_row Outcomes[] = {
    {Flash_done, "done", 0},
    {Flash_check_failed, "check_failed", 1},
    {Flash_no_answer, "no_answer", 2}, // and "disconnected", told apart by the ending
    {Flash_bad_file, "bad_file", 3},
    {Flash_device_problem, "device_problem", 4},
};
int Rank(int exit)
{
    for (const Outcome_row& row : Outcomes)
        if (row.exit == exit) return row.rank;
    return 5; // 128 + a signal
}

void Json_result(std::FILE* out, const char* result, int exit)
{
    std::fprintf(out, "{\"result\":\"%s\",\"exit\":%d}\n", result, exit);
    std::fflush(out);
}

// One interface being flashed, and how it ended.
struct Target {
    int32_t index = -1;
    std::string serial;
    std::string description;
    std::unique_ptr<Device> device; // until its flash takes it
    Flash_cancel cancel;
    // Under the progress lock:
    int32_t blocks = 0;
    int32_t shown_blocks = -1;
    std::chrono::milliseconds elapsed {0};
    std::optional<Clock::time_point> began; // the transfer's start, after the start delay
    bool changed = false;
    bool ended = false;
    bool opened = false;
    Flash_ending ending {Flash_result::interrupted, 0};
    int exit = Flash_done;
    std::string problem; // what went wrong, for stderr; empty when done
    std::string checked; // what --check found when it passed
    const char* json_result = "done";

    std::string Name() const
    {
        std::string name = "interface " + std::to_string(index) + " (";
        return name + (serial.empty() ? description : serial) + ")";
    }
};

// The result of --check: the firmware's version answer.
struct Check_result {
    bool answered = false;
    uint16_t version = 0;
    bool interrupted = false;
};

// Opens the interface as the CAN library does, sends the link's connect and
// waits for the version answer (Connect_timeout), repeating the connect as
// the link does. Bytes before a frame's start byte are not a frame.
Check_result Check_firmware(int32_t index, Flash_cancel& cancel)
{
    using namespace ravik::link;
    Check_result result;
    Device device;
    if (!Open_device(device, index, Can_flavour)) return result;
    cancel.On_cancel([&device] { Device_wake(device); });
    constexpr uint8_t Connect[] = {Frame_start, Type_connect, Frame_end};
    constexpr auto Repeat = std::chrono::seconds(2);
    const auto deadline = Clock::now() + Connect_timeout;
    auto next_connect = Clock::now();
    std::vector<uint8_t> body;
    bool inside = false, escape = false;
    for (;;) {
        if (cancel.Cancelled()) {
            result.interrupted = true;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (now >= next_connect) {
            uint32_t written = 0;
            if (Device_gone(Device_write(device, Connect, sizeof Connect, &written))) break;
            next_connect = now + Repeat;
        }
        uint8_t bytes[256];
        uint32_t got = 0;
        if (Device_gone(Device_read_waiting(device, bytes, sizeof bytes, &got))) break;
        for (uint32_t i = 0; i < got && !result.answered; ++i) {
            const uint8_t b = bytes[i];
            if (escape) {
                escape = false;
                if (inside) body.push_back(b);
            } else if (b == Frame_escape) {
                escape = true;
            } else if (b == Frame_start) {
                inside = true;
                body.clear();
            } else if (b == Frame_end) {
                if (inside && body.size() >= 3 && body[0] == Type_version) {
                    result.answered = true;
                    result.version = uint16_t(body[1] | body[2] << 8);
                }
                inside = false;
            } else if (inside && body.size() < Receive_body_size) {
                body.push_back(b);
            }
        }
        if (result.answered) break;
        if (got == 0) Device_wait(device, std::min(deadline, next_connect), std::chrono::milliseconds(5));
    }
    cancel.On_cancel({});
    // As the CAN library stops: purge, lines cleared, closed.
    Device_purge(device, FT_PURGE_RX | FT_PURGE_TX);
    Set_lines(device, false);
    Device_close(device);
    return result;
}

// How a flash (and its check) ended, in messages and statuses.
void Judge(Target& t, const Check_result* check, int stop_status)
{
    const int32_t blocks = t.ending.blocks;
    char text[200];
    switch (t.ending.result) {
    case Flash_result::done:
        if (!check) return;
        if (check->interrupted) {
            t.exit = stop_status;
            t.json_result = "interrupted";
            t.problem = "flashed; interrupted during the check";
        } else if (!check->answered) {
            t.exit = Flash_check_failed;
            t.json_result = "check_failed";
            t.problem = "flashed, but the firmware does not answer";
        } else if (check->version != ravik::link::Expected_firmware) {
            std::snprintf(text, sizeof text, "flashed, but the firmware answers version %04X", check->version);
            t.exit = Flash_check_failed;
            t.json_result = "check_failed";
            t.problem = text;
        } else {
            std::snprintf(text, sizeof text, "the firmware answers version %04X", check->version);
            t.checked = text;
        }
        return;
    case Flash_result::interrupted:
        std::snprintf(text, sizeof text, "interrupted after %d of %d blocks", blocks, Block_count);
        t.exit = stop_status ? stop_status : Flash_no_answer;
        t.json_result = "interrupted";
        break;
    case Flash_result::disconnected:
        std::snprintf(
            text, sizeof text, "the interface was disconnected after %d of %d blocks", blocks, Block_count);
        t.exit = Flash_no_answer;
        t.json_result = "disconnected";
        break;
    case Flash_result::no_answer:
        if (blocks == 0)
            std::snprintf(text, sizeof text, "no answer: the bootloader did not answer the greeting");
        else
            std::snprintf(text, sizeof text, "no answer: the interface stopped answering after %d of %d blocks",
                blocks, Block_count);
        t.exit = Flash_no_answer;
        t.json_result = "no_answer";
        break;
    }
    t.problem = text;
}

// Shows the progress of every interface: a redrawn bar (one line per
// interface) on a terminal, a line per tenth otherwise, or JSON lines.
struct Progress {
    const Flash_env& env;
    const Options& o;
    std::vector<std::unique_ptr<Target>>& targets;
    Clock::time_point start;
    Clock::time_point last_draw {};
    std::vector<int32_t> last_tenth = std::vector<int32_t>(targets.size(), 0);
    bool drawn = false;

    bool Several() const { return targets.size() > 1; }

    // Under the progress lock.
    void Show(bool final)
    {
        if (o.json) {
            for (auto& t : targets) {
                if (!t->changed) continue;
                t->changed = false;
                std::fprintf(env.out, "{\"device\":%d,\"serial\":%s,\"block\":%d,\"of\":%d,\"elapsed_ms\":%lld}\n",
                    t->index, Json_string(t->serial).c_str(), t->blocks, Block_count,
                    static_cast<long long>(t->elapsed.count()));
            }
            std::fflush(env.out);
            return;
        }
        if (!env.terminal) {
            for (size_t i = 0; i < targets.size(); ++i) {
                Target& t = *targets[i];
                t.changed = false;
                const int32_t tenth = t.blocks * 10 / Block_count;
                if (tenth <= last_tenth[i]) continue;
                last_tenth[i] = tenth;
                if (Several()) std::fprintf(env.out, "%s: ", t.Name().c_str());
                std::fprintf(env.out, "%3d%%  %d/%d blocks\n", tenth * 10, t.blocks, Block_count);
            }
            std::fflush(env.out);
            return;
        }
        const auto now = Clock::now();
        if (!final && now - last_draw < std::chrono::milliseconds(100)) return;
        last_draw = now;
        if (drawn && Several()) std::fprintf(env.out, "\r\033[%zuA", targets.size());
        for (auto& t : targets) {
            t->changed = false;
            Draw(*t, final);
        }
        drawn = true;
        std::fflush(env.out);
    }

    void Draw(const Target& t, bool final)
    {
        const double seconds = std::chrono::duration<double>(Clock::now() - t.began.value_or(start)).count();
        constexpr int width = 30;
        char bar[width + 1];
        const int filled = t.blocks * width / Block_count;
        for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        const int32_t address = t.blocks * Block_size;
        const double rate = seconds > 0 ? address / seconds : 0;
        std::fprintf(env.out, "\r");
        if (Several()) std::fprintf(env.out, "%-28s ", t.Name().c_str());
        std::fprintf(env.out, "[%s] %3d/%d blocks  %5.1f kB/s  ", bar, t.blocks, Block_count, rate / 1000);
        if (rate > 0 && t.blocks < Block_count && !t.ended)
            std::fprintf(env.out, "%4.1f s left ", (Image_window - address) / rate);
        else
            std::fprintf(env.out, "             ");
        if (final || Several()) std::fprintf(env.out, "\n");
    }
};

// Which interfaces the options name, in the order given; an error text when
// one cannot be chosen.
std::string Choose_targets(const Options& o, std::vector<std::unique_ptr<Target>>& targets)
{
    std::vector<int32_t> indices;
    if (o.devices.size() == 1 && o.devices.front() == "all") {
        for (int32_t i = 0; i < Device_count(); ++i) indices.push_back(i);
    } else {
        for (const std::string& selector : o.devices.empty() ? std::vector<std::string> {"0"} : o.devices) {
            const Device_choice choice = Choose_device(selector);
            if (choice.index < 0) return choice.error;
            if (std::find(indices.begin(), indices.end(), choice.index) != indices.end())
                return "interface " + std::to_string(choice.index) + " is named twice";
            indices.push_back(choice.index);
        }
    }
    for (const int32_t index : indices) {
        auto t = std::make_unique<Target>();
        t->index = index;
        const char* serial = Device_serial(index);
        const char* description = Device_description(index);
        t->serial = serial ? serial : "";
        t->description = description ? description : "";
        targets.push_back(std::move(t));
    }
    return {};
}

int Flash(const Options& o, const Flash_image& image, const Flash_env& env)
{
    std::FILE* err = env.err;
    auto fail = [&](int exit, const char* result) {
        if (o.json) Json_result(env.out, result, exit);
        return exit;
    };
    const bool other_driver = !o.driver.empty();
    if (!(other_driver ? Load_driver_from(o.driver.c_str()) : Load_driver())) {
        std::fprintf(err, "ravik-flash: cannot load the driver library %s\n",
            other_driver ? o.driver.c_str() : Driver_library_name);
        return fail(Flash_device_problem, "device_problem");
    }
    const int32_t count = Enumerate_devices();
    if (count == 0) {
        std::fprintf(err, "ravik-flash: no interface attached\n");
        return fail(Flash_device_problem, "device_problem");
    }
    std::vector<std::unique_ptr<Target>> targets;
    if (const std::string problem = Choose_targets(o, targets); !problem.empty()) {
        std::fprintf(err, "ravik-flash: %s\n", problem.c_str());
        return fail(Flash_device_problem, "device_problem");
    }
    const bool several = targets.size() > 1;
    for (auto& t : targets) {
        t->device = std::make_unique<Device>();
        t->opened = Open_device(*t->device, t->index, Loader_flavour);
        if (!t->opened) {
            const std::string cause = Open_failure_cause(t->index);
            std::fprintf(err, "ravik-flash: cannot open interface %d (%s)%s%s\n", t->index, t->description.c_str(),
                cause.empty() ? "" : ": ", cause.c_str());
            t->exit = Flash_device_problem;
            t->json_result = "device_problem";
            t->ended = true;
            t->device.reset();
            continue;
        }
        if (!o.json)
            std::fprintf(env.out, "Flashing %s into interface %d (%s)%s\n", o.file.c_str(), t->index,
                t->description.c_str(), o.jump ? "" : ", without the bootloader jump");
    }
    std::fflush(env.out);
    if (!several && !targets.front()->opened) return fail(Flash_device_problem, "device_problem");

    std::mutex lock; // the targets' progress fields
    std::condition_variable changed;
    std::atomic<int> stop_status {0};
    std::optional<Stop_signals> signals;
    if (env.catch_signals)
        signals.emplace([&](int status) {
            int none = 0;
            stop_status.compare_exchange_strong(none, status);
            for (auto& t : targets) t->cancel.Cancel();
        });

    Progress progress {env, o, targets, Clock::now()};
    std::vector<std::thread> threads;
    for (auto& owned : targets) {
        Target* t = owned.get();
        if (!t->opened) continue;
        Flash_settings settings;
        settings.start_delay = env.start_delay;
        settings.tick_period = env.tick_period;
        if (env.ticks_per_period) settings.ticks_per_period = env.ticks_per_period;
        settings.on_progress = [&, t](const Flash_progress& p) {
            {
                std::lock_guard<std::mutex> hold(lock);
                t->blocks = p.blocks;
                t->elapsed = p.elapsed;
                if (!t->began) t->began = Clock::now();
                t->changed = true;
            }
            changed.notify_all();
        };
        auto work = [&, t, settings = std::move(settings)] {
            const Flash_ending ending = Flash_interface(std::move(t->device), image, settings, &t->cancel);
            Check_result check;
            const bool checked = o.check && ending.result == Flash_result::done;
            if (checked) check = Check_firmware(t->index, t->cancel);
            {
                std::lock_guard<std::mutex> hold(lock);
                t->ending = ending;
                t->blocks = ending.blocks;
                Judge(*t, checked ? &check : nullptr, stop_status.load());
                t->ended = true;
            }
            changed.notify_all();
        };
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            work(); // one after the other, then
        }
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            const bool all_ended =
                std::all_of(targets.begin(), targets.end(), [](const auto& t) { return t->ended; });
            const bool any_changed =
                std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t->changed; });
            if (any_changed) progress.Show(false);
            if (all_ended) break;
            // A redraw held back by the terminal's pace comes when it is due.
            if (env.terminal && !o.json && any_changed)
                changed.wait_for(hold, std::chrono::milliseconds(100));
            else
                changed.wait(hold);
        }
        progress.Show(true);
    }
    for (std::thread& thread : threads) thread.join();
    signals.reset();

    // An interrupted interface ends with the signal's status, even when its
    // flash had ended before the signal was judged.
    const int signalled = stop_status.load();
    int worst = Flash_done;
    const Target* worst_target = nullptr;
    for (auto& t : targets) {
        if (t->ending.result == Flash_result::interrupted && t->opened && signalled) t->exit = signalled;
        if (!t->problem.empty()) {
            if (several)
                std::fprintf(err, "ravik-flash: %s: %s\n", t->Name().c_str(), t->problem.c_str());
            else
                std::fprintf(err, "ravik-flash: %s\n", t->problem.c_str());
        }
        if (!worst_target || Rank(t->exit) > Rank(worst)) {
            worst = t->exit;
            worst_target = t.get();
        }
        if (o.json && several)
            std::fprintf(env.out, "{\"device\":%d,\"serial\":%s,\"result\":\"%s\",\"exit\":%d}\n", t->index,
                Json_string(t->serial).c_str(), t->json_result, t->exit);
    }
    if (signalled) worst = signalled;
    const auto began = targets.front()->began.value_or(progress.start);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    for (auto& t : targets)
        if (!t->checked.empty())
            std::fprintf(o.json ? err : env.out, "Checked %s: %s\n", t->Name().c_str(), t->checked.c_str());
    if (several) {
        std::string failed;
        int failures = 0;
        for (auto& t : targets) {
            if (t->exit == Flash_done) continue;
            ++failures;
            failed += (failed.empty() ? "" : ", ") + t->Name() + " " + t->json_result;
        }
        if (failures == 0)
            std::fprintf(o.json ? err : env.out, "Done: %zu interfaces, %d blocks (%d bytes) each, in %.2f s\n",
                targets.size(), Block_count, Image_window, seconds);
        else
            std::fprintf(err, "ravik-flash: %d of %zu interfaces failed: %s\n", failures, targets.size(),
                failed.c_str());
    } else if (worst == Flash_done && !o.json) {
        std::fprintf(env.out, "Done: %d blocks (%d bytes) written in %.2f s\n", Block_count, Image_window, seconds);
    }
    if (o.json)
        Json_result(env.out, signalled ? "interrupted" : worst_target ? worst_target->json_result : "done", worst);
    return worst;
}

} // namespace

uint32_t Image_crc32(const uint8_t* bytes, size_t count)
{
    // Starts from all ones and inverts at the end, as CRC-32 requires. The ASCII digits 123456789
    // give 0xCBF43926, which is handy for checking a change; a count of 0 gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) crc = Crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

int Flash_main(int argc, char** argv, const Flash_env& env)
{
    Options o;
    if (const std::string problem = Parse(argc, argv, o); !problem.empty()) {
        std::fprintf(env.err, "ravik-flash: %s\n%s", problem.c_str(), Usage);
        return Flash_usage;
    }
    if (o.help) {
        std::fprintf(env.out, "%s\n%s\n%s\n", Usage, Help_intro, Options_usage(Option_table).c_str());
        std::fprintf(env.out, Help_notes, static_cast<long long>(Largest_hex_file_mib));
        return Flash_done;
    }
    auto bad_file = [&] {
        if (o.json) Json_result(env.out, "bad_file", Flash_bad_file);
        return Flash_bad_file;
    };
    Flash_image image;
    Hex_contents contents;
    Skipped skipped;
    contents.on_skipped = [&skipped](uint32_t address, int32_t count) { skipped.Add(address, count); };
    const Hex_result read = Read_hex_file(image, o.file.c_str(), &contents);
    if (read.code == Hex_cannot_open) {
        if (read.refused)
            std::fprintf(env.err, "ravik-flash: cannot read %s: not a regular file (%s)\n", o.file.c_str(),
                read.refused);
        else
            std::fprintf(env.err, "ravik-flash: cannot read %s: %s\n", o.file.c_str(),
                read.error ? std::strerror(read.error) : "cannot be opened");
        return bad_file();
    }
    if (read.fault == Hex_fault::too_large) {
        std::fprintf(env.err,
            "ravik-flash: %s is larger than %lld MiB: not a firmware file (a full image is about 90 KB of "
            "HEX)\n",
            o.file.c_str(), static_cast<long long>(Largest_hex_file_mib));
        return bad_file();
    }
    // A cut file is described as far as it goes, and refused.
    if (read.fault == Hex_fault::no_end_record && o.info) Print_info(o, image, read, contents, skipped, env);
    if (read.fault == Hex_fault::no_end_record || read.fault == Hex_fault::changed) {
        std::fprintf(env.err, "ravik-flash: %s: %s\n", o.file.c_str(), Hex_fault_text(read.fault).c_str());
        return bad_file();
    }
    if (!read.Ok()) {
        std::fprintf(env.err, "ravik-flash: %s is not valid Intel HEX: line %d: %s\n", o.file.c_str(),
            read.line, Hex_fault_text(read.fault).c_str());
        return bad_file();
    }
    if (o.info) {
        Print_info(o, image, read, contents, skipped, env);
        return Flash_done;
    }
    if (o.jump) Insert_bootloader_jump(image);
    return Flash(o, image, env);
}

} // namespace ravik::tools
