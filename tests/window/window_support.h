// Helpers for driving the loader window in tests: the application object,
// recording dialogs, waiting on the real timers, and HEX files to flash
// (in a directory of the test process, removed when it ends).
#pragma once

#include "eventually.h"
#include "Main.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using test_support::Eventually;

// The one application object of the test process (offscreen platform).
void Ensure_application();

// Stands in for the window's dialogs: records every message, answers the
// file dialog with `file` (or cancels when `cancel`).
struct Dialog_recorder {
    QStringList messages;
    QString file;
    bool cancel = false;
    int file_dialogs = 0;
};
ravik::loader::Window_dialogs Recording_dialogs(Dialog_recorder& recorder);

// Runs the event loop (timers included) for a moment: Eventually's pause in
// these tests, whose waits end by the window's own timers.
void Run_events();
inline constexpr std::chrono::milliseconds Window_limit = std::chrono::seconds(60);

// Program memory as the bootloader sees it, 0x0000..0x7F3F.
constexpr size_t Memory_size = 0x7F40;
using Image = std::vector<uint8_t>;

// An image with data in a few ranges (0xFF elsewhere), including bytes 0-3.
Image Sample_image();
// Writes `image`'s non-0xFF 16-byte rows as an Intel HEX file; returns its path.
std::string Write_hex_file(const Image& image, const std::string& name);
// A file of the given text; returns its path.
std::string Write_text_file(const std::string& text, const std::string& name);
// A FIFO that nobody writes to; returns its path (empty when it cannot be made).
std::string Make_fifo(const std::string& name);

// Where two memories first differ ("same" when they don't), for short failure output.
std::string First_difference(const Image& got, const Image& expected);

// The test's simulator session started anew with these devices, fault and baud rate.
void Start_simulator(int devices, const char* fault = nullptr, const char* baud = nullptr);
Image Sim_memory(int device);
