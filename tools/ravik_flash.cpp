#include "tools/ravik_flash.h"

#include "device_access/device_access.h"
#include "device_access/dynlib.h"
#include "loader/hex_reader.h"
#include "loader/transfer.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* Usage = "usage: ravik-flash [--device N] [--no-jump] [--driver PATH] FILE.hex\n"
                              "       ravik-flash --info FILE.hex\n"
                              "       ravik-flash --help\n";

constexpr const char* Help = "Writes an Intel HEX firmware into a RAVIK interface through its bootloader.\n"
                             "\n"
                             "  --device N     interface to flash (default 0, the first)\n"
                             "  --no-jump      send the image as the file gives it; by default its first\n"
                             "                 instruction becomes GOTO 0x7F40, the bootloader's entry\n"
                             "  --driver PATH  load this D2XX driver library instead of the standard one\n"
                             "  --info         only read the file and describe the image; no device is used\n"
                             "  --help         this text\n"
                             "\n"
                             "Exit status: 0 done, 1 the interface does not answer, 2 bad file,\n"
                             "3 driver or device problem, 64 bad usage.\n";

struct Options {
    int32_t device = 0;
    bool jump = true;
    bool info = false;
    bool help = false;
    const char* driver = nullptr;
    const char* file = nullptr;
};

// Parses the command line; an error text when it is not usable.
const char* Parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            o.help = true;
        } else if (std::strcmp(a, "--no-jump") == 0) {
            o.jump = false;
        } else if (std::strcmp(a, "--info") == 0) {
            o.info = true;
        } else if (std::strcmp(a, "--device") == 0 || std::strcmp(a, "--driver") == 0) {
            if (i + 1 >= argc) return "option needs a value";
            const char* value = argv[++i];
            if (a[3] == 'r') {
                o.driver = value;
                continue;
            }
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(value, &end, 10);
            if (!*value || *end || errno || n < 0 || n > INT32_MAX) return "--device needs a number from 0";
            o.device = static_cast<int32_t>(n);
        } else if (a[0] == '-' && a[1] != '\0') {
            return "unknown option";
        } else if (o.file) {
            return "only one file can be flashed";
        } else {
            o.file = a;
        }
    }
    if (!o.help && !o.file) return "no file given";
    return nullptr;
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

void Print_info(const Options& o, const Hex_decoder& d, const Flash_env& env)
{
    std::FILE* out = env.out;
    std::fprintf(out, "%s: Intel HEX, %d lines read%s\n", o.file, d.stopped ? d.stop_line : d.line_number,
        d.end_record ? ", ends with its end-of-file record" : ", no end-of-file record");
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
    uint8_t with_jump[4];
    std::memcpy(with_jump, Flash_image, 4);
    std::fprintf(out, "image CRC-32: %08X", Image_crc32(Flash_image, Image_window));
    std::memcpy(Flash_image, Bootloader_jump, 4);
    std::fprintf(out, " (%08X with the bootloader jump)\n", Image_crc32(Flash_image, Image_window));
    std::memcpy(Flash_image, with_jump, 4);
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

int Flash(const Options& o, const Flash_env& env)
{
    std::FILE* err = env.err;
    if (!(o.driver ? Load_driver_from(o.driver) : Load_driver())) {
        std::fprintf(err, "ravik-flash: cannot load the driver library %s\n",
            o.driver ? o.driver : Driver_library_name);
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
    if (!Open_device(o.device)) {
        std::fprintf(err, "ravik-flash: cannot open interface %d (%s)\n", o.device, name);
        return Flash_device_problem;
    }
    std::fprintf(env.out, "Flashing %s into interface %d (%s)%s\n", o.file, o.device, name,
        o.jump ? "" : ", without the bootloader jump");
    std::fflush(env.out);
    std::this_thread::sleep_for(env.start_delay); // the interface settles after its lines change

    Progress progress {env, Clock::now()};
    Start_transfer();
    Set_lines(o.device, true); // result not acted on, as in the window
    auto next = Clock::now();
    for (;;) {
        next += env.tick_period;
        std::this_thread::sleep_until(next);
        const int ticks = env.ticks_per_period ? env.ticks_per_period() : 1;
        for (int i = 0; i < ticks; ++i) Transfer_tick();
        const int32_t address = Transfer.next_address.load();
        if (Transfer.no_answer.exchange(false)) {
            Transfer_join();
            if (env.terminal) progress.Show(address, true);
            if (Transfer.state.load() == 1)
                std::fprintf(err, "ravik-flash: no answer: the bootloader did not answer the greeting\n");
            else
                std::fprintf(err,
                    "ravik-flash: no answer: the interface stopped answering after %d of %d blocks\n",
                    address / Block_size, Block_count);
            return Flash_no_answer;
        }
        if (Transfer.done.exchange(false)) {
            Transfer_join();
            progress.Show(address, true);
            const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
            std::fprintf(env.out, "Done: %d blocks (%d bytes) written in %.2f s\n", Block_count, Image_window,
                seconds);
            return Flash_done;
        }
        progress.Show(address, false);
        // After a long stall (a suspended process) the ticker does not rush to catch up.
        if (Clock::now() - next > std::chrono::milliseconds(100)) next = Clock::now();
    }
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
    if (const char* problem = Parse(argc, argv, o)) {
        std::fprintf(env.err, "ravik-flash: %s\n%s", problem, Usage);
        return Flash_usage;
    }
    if (o.help) {
        std::fprintf(env.out, "%s\n%s", Usage, Help);
        return Flash_done;
    }
    Hex_decoder decoder;
    errno = 0;
    const int read = Read_hex_file_detailed(Flash_image, o.file, decoder);
    if (read == Hex_cannot_open) {
        std::fprintf(env.err, "ravik-flash: cannot read %s: %s\n", o.file,
            errno ? std::strerror(errno) : "cannot be opened");
        return Flash_bad_file;
    }
    if (read == Hex_invalid) {
        std::fprintf(env.err, "ravik-flash: %s is not valid Intel HEX: line %d: %s\n", o.file,
            decoder.stop_line, Hex_fault_text(decoder.fault));
        return Flash_bad_file;
    }
    if (o.info) {
        Print_info(o, decoder, env);
        return Flash_done;
    }
    if (o.jump) std::memcpy(Flash_image, Bootloader_jump, sizeof Bootloader_jump);
    return Flash(o, env);
}
