#include "ravik_flash.h"

#include "device_access.h"
#include "hex_reader.h"
#include "transfer.h"
#include "options.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace ravik::tools {

using namespace ravik::device_access;
using namespace ravik::loader;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* Usage = "usage: ravik-flash [--device N] [--no-jump] [--driver PATH] FILE.hex\n"
                              "       ravik-flash --info FILE.hex\n"
                              "       ravik-flash --help\n";

constexpr Option Option_table[] = {
    {"device", 0, "N", "interface to flash (default 0, the first)"},
    {"no-jump", 0, nullptr, "send the image as the file gives it (see below)"},
    {"driver", 0, "PATH", "load this D2XX driver library instead of the standard one"},
    {"info", 0, nullptr, "only describe the image and what it leaves out; no device is used"},
    {"help", 'h', nullptr, "this text"},
};

constexpr const char* Help_intro =
    "Writes an Intel HEX firmware into a RAVIK interface through its bootloader.\n";
// %lld: Largest_hex_file_mib.
constexpr const char* Help_notes =
    "By default the image's first instruction becomes GOTO 0x7F40, the bootloader's\n"
    "entry; --no-jump leaves it as the file gives it.\n"
    "FILE.hex must be a regular file of at most %lld MiB (a full image is about 90 KB)\n"
    "that ends with its end-of-file record and does not change while it is read.\n"
    "\n"
    "Exit status: 0 done, 1 the interface does not answer, 2 bad file,\n"
    "3 driver or device problem, 64 bad usage.\n";

struct Options {
    int32_t device = 0;
    bool jump = true;
    bool info = false;
    bool help = false;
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
        } else if (name == "driver") {
            o.driver = given.value;
        } else if (name == "device") {
            int64_t n = 0;
            if (!Parse_number(given.value, 0, INT32_MAX, n)) return "--device needs a number from 0";
            o.device = static_cast<int32_t>(n);
        }
    }
    if (parsed.operands.size() > 1) return "only one file can be flashed";
    if (!parsed.operands.empty()) o.file = parsed.operands.front();
    if (!o.help && o.file.empty()) return "no file given";
    return {};
}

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
    uint32_t first, last;
};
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
        uint64_t lowest = UINT64_MAX, highest = 0;
    };
    Count counts[std::size(Regions)];

    void Add(uint32_t address, int32_t count)
    {
        // A record running past 0x7F3F counts where its left-out part lies.
        const uint32_t at = std::max<uint32_t>(address, Image_window);
        size_t r = 0;
        while (r + 1 < std::size(Regions) && !(at >= Regions[r].first && at <= Regions[r].last)) ++r;
        Count& c = counts[r];
        ++c.records;
        c.bytes += count;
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
    Flash_image with_jump = image;
    Insert_bootloader_jump(with_jump);
    std::fprintf(out, "image CRC-32: %08X (%08X with the bootloader jump)\n",
        Image_crc32(image.data(), Image_window), Image_crc32(with_jump.data(), Image_window));
}

// Shows the progress: a redrawn bar on a terminal, a line per tenth otherwise.
struct Progress {
    const Flash_env& env;
    Clock::time_point start;
    Clock::time_point last_draw {};
    int32_t last_tenth = 0;

    void Show(int32_t address, bool final)
    {
        const int32_t blocks = address / Block_size;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!env.terminal) {
            const int32_t tenth = blocks * 10 / Block_count;
            if (tenth > last_tenth) {
                last_tenth = tenth;
                std::fprintf(env.out, "%3d%%  %d/%d blocks\n", tenth * 10, blocks, Block_count);
                std::fflush(env.out);
            }
            return;
        }
        const auto now = Clock::now();
        if (!final && now - last_draw < std::chrono::milliseconds(100)) return;
        last_draw = now;
        constexpr int width = 30;
        char bar[width + 1];
        const int filled = blocks * width / Block_count;
        for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        const double rate = seconds > 0 ? address / seconds : 0;
        std::fprintf(env.out, "\r[%s] %3d/%d blocks  %5.1f kB/s  ", bar, blocks, Block_count, rate / 1000);
        if (rate > 0 && blocks < Block_count)
            std::fprintf(env.out, "%4.1f s left ", (Image_window - address) / rate);
        else
            std::fprintf(env.out, "             ");
        if (final) std::fprintf(env.out, "\n");
        std::fflush(env.out);
    }
};

int Flash(const Options& o, const Flash_image& image, const Flash_env& env)
{
    std::FILE* err = env.err;
    const bool other_driver = !o.driver.empty();
    if (!(other_driver ? Load_driver_from(o.driver.c_str()) : Load_driver())) {
        std::fprintf(err, "ravik-flash: cannot load the driver library %s\n",
            other_driver ? o.driver.c_str() : Driver_library_name);
        return Flash_device_problem;
    }
    const int32_t count = Enumerate_devices();
    if (count == 0) {
        std::fprintf(err, "ravik-flash: no interface attached\n");
        return Flash_device_problem;
    }
    if (o.device >= count) {
        std::fprintf(err, "ravik-flash: there is no interface %d (%d attached)\n", o.device, count);
        return Flash_device_problem;
    }
    const char* name = Device_description(o.device);
    auto device = std::make_unique<Device>();
    if (!Open_device(*device, o.device, Loader_flavour)) {
        const std::string cause = Open_failure_cause(o.device);
        std::fprintf(err, "ravik-flash: cannot open interface %d (%s)%s%s\n", o.device, name,
            cause.empty() ? "" : ": ", cause.c_str());
        return Flash_device_problem;
    }
    std::fprintf(env.out, "Flashing %s into interface %d (%s)%s\n", o.file.c_str(), o.device, name,
        o.jump ? "" : ", without the bootloader jump");
    std::fflush(env.out);
    std::this_thread::sleep_for(env.start_delay); // the interface settles after its lines change

    Progress progress {env, Clock::now()};
    Transfer_driver driver;
    driver.tick_period = env.tick_period;
    if (env.ticks_per_period) driver.ticks_per_period = env.ticks_per_period;
    driver.on_step = [&progress](int32_t address) { progress.Show(address, false); };
    const Transfer_driver::Ending ending = driver.Run(std::move(device), image);
    const int32_t address = ending.next_address;
    if (!ending.done) {
        if (env.terminal) progress.Show(address, true);
        if (ending.disconnected)
            std::fprintf(err, "ravik-flash: the interface was disconnected after %d of %d blocks\n",
                address / Block_size, Block_count);
        else if (address == 0)
            std::fprintf(err, "ravik-flash: no answer: the bootloader did not answer the greeting\n");
        else
            std::fprintf(err,
                "ravik-flash: no answer: the interface stopped answering after %d of %d blocks\n",
                address / Block_size, Block_count);
        return Flash_no_answer;
    }
    progress.Show(address, true);
    const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
    std::fprintf(
        env.out, "Done: %d blocks (%d bytes) written in %.2f s\n", Block_count, Image_window, seconds);
    return Flash_done;
}

} // namespace

uint32_t Image_crc32(const uint8_t* bytes, size_t count)
{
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
        return Flash_bad_file;
    }
    if (read.fault == Hex_fault::too_large) {
        std::fprintf(env.err,
            "ravik-flash: %s is larger than %lld MiB: not a firmware file (a full image is about 90 KB of "
            "HEX)\n",
            o.file.c_str(), static_cast<long long>(Largest_hex_file_mib));
        return Flash_bad_file;
    }
    // A cut file is described as far as it goes, and refused.
    if (read.fault == Hex_fault::no_end_record && o.info) Print_info(o, image, read, contents, skipped, env);
    if (read.fault == Hex_fault::no_end_record || read.fault == Hex_fault::changed) {
        std::fprintf(env.err, "ravik-flash: %s: %s\n", o.file.c_str(), Hex_fault_text(read.fault).c_str());
        return Flash_bad_file;
    }
    if (!read.Ok()) {
        std::fprintf(env.err, "ravik-flash: %s is not valid Intel HEX: line %d: %s\n", o.file.c_str(),
            read.line, Hex_fault_text(read.fault).c_str());
        return Flash_bad_file;
    }
    if (o.info) {
        Print_info(o, image, read, contents, skipped, env);
        return Flash_done;
    }
    if (o.jump) Insert_bootloader_jump(image);
    return Flash(o, image, env);
}

} // namespace ravik::tools
