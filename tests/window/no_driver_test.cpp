// The loader window when the driver library cannot be loaded (this test
// runs with a library path that holds no driver).
#include "window_support.h"

#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ravik::loader;

namespace {

constexpr const char* No_driver_path = "/nonexistent";

// The library search path is read once at process start: when it is not the
// one without a driver, run this same test again in a process that has it.
void Run_without_driver_on_the_search_path()
{
    const char* path = std::getenv("LD_LIBRARY_PATH");
    if (path && std::strcmp(path, No_driver_path) == 0) return;
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string text {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    for (size_t at = 0; at < text.size(); at += args.back().size() + 1) args.emplace_back(text.c_str() + at);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    setenv("LD_LIBRARY_PATH", No_driver_path, 1);
    execv("/proc/self/exe", argv.data());
    FAIL() << "cannot run again without the driver: " << std::strerror(errno);
}

} // namespace

TEST(Window_without_driver, Says_so_once_and_keeps_the_load_button_disabled)
{
    Run_without_driver_on_the_search_path();
    Ensure_application();
    Dialog_recorder dialogs;
    dialogs.file = QString::fromStdString(Write_hex_file(Sample_image(), "firmware.hex"));
    Loader_window window(Recording_dialogs(dialogs));
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("RAVIK Loader v1.0"));
    EXPECT_EQ(dialogs.messages, QStringList {QStringLiteral("Не могу подключиться к драйверу")});
    EXPECT_FALSE(window.Load_button->isEnabled());
    EXPECT_EQ(window.Device_list->count(), 0);

    // Ticks go on; nothing enables the button again.
    QTest::mouseClick(window.Load_button, Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_TRUE(window.Tick_timer->isActive());
    EXPECT_FALSE(window.Load_button->isEnabled());
    EXPECT_EQ(dialogs.file_dialogs, 0);
    EXPECT_EQ(dialogs.messages.size(), 1);
}
