/*
 * Gives the window tests their application object, dialog callbacks that record instead of showing
 * anything, and firmware files on disk. A typical test builds an image, writes it as Intel HEX,
 * hands the path to the window through the recorder and later compares the simulated memory with
 * the image. Every file goes into one directory per process, created on the first request for a
 * path and removed at normal exit.
 */
#include "window_support.h"

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace ravik::loader;

void Ensure_application()
{
    if (QApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so they are static and live as long as it
    // does.
    static int argc = 1;
    static char name[] = "window_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}

Window_dialogs Recording_dialogs(Dialog_recorder& recorder)
{
    Window_dialogs dialogs;
    // Both callbacks hold the recorder by reference, so it must outlive the window that receives
    // them.
    dialogs.message = [&recorder](Loader_window&, const QString& text) { recorder.messages << text; };
    dialogs.open_file = [&recorder](Loader_window&, QString& path) {
        ++recorder.file_dialogs;
        // Counted before this return, so a cancelled dialog still shows in file_dialogs, and
        // `path` stays untouched.
        if (recorder.cancel) return false;
        path = recorder.file;
        return true;
    };
    return dialogs;
}

void Run_events() { QTest::qWait(2); }

Image Sample_image()
{
    Image image(Memory_size, 0xFF);
    struct Range {
        size_t from, to;
    };
    // Start (the jump's bytes included), the middle, and the last row.
    constexpr Range ranges[] = {{0x0000, 0x0400}, {0x1230, 0x2000}, {0x4000, 0x4010}, {0x7F30, 0x7F40}};
    // A fixed seed gives the same image on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (const Range& range : ranges) {
        for (size_t a = range.from; a < range.to; ++a) {
            seed = seed * 1103515245u + 12345u;
            image[a] = static_cast<uint8_t>(seed >> 16);
        }
    }
    return image;
}

namespace {

// This process's files, removed when it ends.
struct Test_directory {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
        ("ravik-window-" + std::to_string(QCoreApplication::applicationPid()));

    Test_directory() { std::filesystem::create_directories(path); }
    ~Test_directory()
    {
        // The error_code overload does not throw for file system errors; an exception leaving a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string Test_path(const std::string& name)
{
    static const Test_directory dir;
    return (dir.path / name).string();
}

std::string Hex_record(uint8_t type, uint16_t address, const uint8_t* data, size_t count)
{
    char text[16];
    // The checksum makes all bytes of a record add up to zero modulo 256. For type 4, address 0
    // and data 00 00 the sum is 2 + 4 = 6, so the last byte is FA and the line reads
    // :020000040000FA.
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF) + type);
    std::snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(count), unsigned(address), unsigned(type));
    std::string line = text;
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "%02X", unsigned(data[i]));
        line += text;
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    std::snprintf(text, sizeof text, "%02X\r\n", unsigned(uint8_t(-sum)));
    return line + text;
}

} // namespace

std::string Write_hex_file(const Image& image, const std::string& name)
{
    const uint8_t base[2] = {0, 0};
    std::string text = Hex_record(4, 0, base, 2);
    // Rows are read 16 bytes at a time, so the image size must be a multiple of 16, as Memory_size
    // is. Addresses must also fit in 16 bits, because a single base record of zero covers the
    // whole file.
    for (size_t a = 0; a < image.size(); a += 16) {
        bool used = false;
        for (size_t i = a; i < a + 16; ++i) used = used || image[i] != 0xFF;
        if (used) text += Hex_record(0, static_cast<uint16_t>(a), &image[a], 16);
    }
    text += Hex_record(1, 0, nullptr, 0);
    return Write_text_file(text, name);
}

std::string Write_text_file(const std::string& text, const std::string& name)
{
    const std::string path = Test_path(name);
    // Binary mode keeps the CR LF written by Hex_record as it is on every platform. The temporary
    // stream closes at the end of the statement, so the text is on disk before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

#if !defined(_WIN32)
std::string Make_fifo(const std::string& name)
{
    const std::string path = Test_path(name);
    // mkfifo fails when the name already exists.
    std::remove(path.c_str()); // an earlier case's
    return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
}
#endif

std::string First_difference(const Image& got, const Image& expected)
{
    // Compared first, so the loop below can index both images with one bound.
    if (got.size() != expected.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(expected.size());
    for (size_t a = 0; a < got.size(); ++a) {
        if (got[a] == expected[a]) continue;
        char text[64];
        std::snprintf(text, sizeof text, "at 0x%04zX: %02X instead of %02X", a, unsigned(got[a]),
            unsigned(expected[a]));
        return text;
    }
    return "same";
}

// fontconfig keeps a few allocations to the end of the process; not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// Qt's own libraries are not built for ThreadSanitizer: what their helper
// threads do is invisible to it and shows up as races in Qt's code.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so\ncalled_from_lib:libQt6Gui.so\ncalled_from_lib:libQt6Widgets.so\n";
}
