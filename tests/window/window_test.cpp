// The loader window against the simulated interface, driven through its own
// controls and timers; dialogs go through recording stand-ins.
#include "window_support.h"

#include "device_access.h"
#include "ravik_sim.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <memory>

using namespace ravik::device_access;
using namespace ravik::loader;

namespace {

// These tests drive the real window through its own controls while the interface is simulated.
// Window_test starts the simulator, opens the window with recording dialogs, and keeps both for
// one test. A click runs its handler at once, so refusals can be checked on the next line; a
// transfer advances on the window's timers, so its outcome is awaited with Eventually, which runs
// the event loop in between. Results are read from three places: the recorded messages, the state
// of the controls, and the simulator's memory, open flag and lines.
const QString Caption = QStringLiteral("RAVIK Loader v1.0");

// The window is declared after the recorder its dialogs write to, so it is destroyed first and
// never reports into a dead recorder.
struct Window_test : ::testing::Test {
    Dialog_recorder dialogs;
    std::unique_ptr<Loader_window> window;

    void Open_window(int devices, const char* fault = nullptr, const char* baud = nullptr)
    {
        // The simulator has to hold its devices before the window is built, because tests read
        // Device_list straight after opening. The window also needs the application object, since
        // Qt allows no widget without one.
        Start_simulator(devices, fault, baud);
        Ensure_application();
        window = std::make_unique<Loader_window>(Recording_dialogs(dialogs));
        window->show();
    }
    void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
};

// ---- the control set --------------------------------------------------------

struct Control_row {
    const char* name;
    const char* kind;
    QRect geometry;
    const char* text;
};

// The device list's text here is its placeholder, so the row holds although the test opens with
// one interface attached. A null text skips the caption check, as for the progress bar.
const Control_row Controls[] = {
    {"Load_button", "QPushButton", {16, 16, 97, 25}, "Загрузить"},
    {"Device_list", "QComboBox", {136, 16, 161, 21}, "Подключите устройство"},
    {"Progress_bar", "QProgressBar", {24, 88, 297, 17}, nullptr},
    {"Jump_check_box", "QCheckBox", {16, 48, 153, 17}, "Вставлять GOTO  0x7F40"},
    {"About_button", "QPushButton", {200, 48, 75, 25}, "About-Help"},
};

TEST_F(Window_test, Controls_have_their_names_kinds_places_and_captions)
{
    Open_window(1);
    for (const Control_row& row : Controls) {
        SCOPED_TRACE(row.name);
        auto* control = window->findChild<QWidget*>(QString::fromLatin1(row.name));
        ASSERT_NE(control, nullptr);
        // className() gives the object's own class, not a base, so a control swapped for a
        // subclass with its own meta-object fails here even if it behaves the same.
        EXPECT_STREQ(control->metaObject()->className(), row.kind);
        EXPECT_EQ(control->geometry(), row.geometry);
        if (!row.text) continue;
        QString text;
        // Push buttons and check boxes both derive from QAbstractButton, so one cast covers them;
        // a combo box does not, and is read by its placeholder. A control that is neither leaves
        // the text empty and fails the comparison.
        if (auto* button = qobject_cast<QAbstractButton*>(control)) text = button->text();
        if (auto* combo = qobject_cast<QComboBox*>(control)) text = combo->placeholderText();
        EXPECT_EQ(text, QString::fromUtf8(row.text));
    }
    EXPECT_EQ(window->Load_button, window->findChild<QPushButton*>("Load_button"));
    EXPECT_EQ(window->Tick_timer, window->findChild<QTimer*>("Tick_timer"));
    EXPECT_EQ(window->Open_dialog, window->findChild<QFileDialog*>("Open_dialog"));

    // Tab order follows creation order; the progress bar takes no focus.
    QStringList chain;
    QWidget* w = window->Load_button;
    // The focus chain is a ring that also passes through widgets Tab does not stop at, so those
    // are filtered out by policy. The test comes after the body because the walk starts and ends
    // at the same button.
    do {
        if (w->focusPolicy() & Qt::TabFocus) chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w != window->Load_button);
    EXPECT_EQ(chain, (QStringList {"Load_button", "Device_list", "Jump_check_box", "About_button"}));
}

TEST_F(Window_test, Form_timers_and_dialog_have_their_settings)
{
    Open_window(1);
    EXPECT_EQ(window->objectName(), "Loader_window");
    EXPECT_EQ(window->windowTitle(), Caption);
    EXPECT_EQ(window->pos(), QPoint(199, 126));
    EXPECT_EQ(window->size(), QSize(338, 118));
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(window->minimumSize(), QSize(338, 118));
    EXPECT_EQ(window->maximumSize(), QSize(338, 118));
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    // family() returns the requested name, not the font the system found for it, so this holds on
    // machines without that font. pixelSize() would be -1 had the size been given in points.
    EXPECT_EQ(window->font().family(), "MS Sans Serif");
    EXPECT_EQ(window->font().pixelSize(), 11);

    EXPECT_TRUE(window->Jump_check_box->isChecked());
    EXPECT_TRUE(window->Load_button->isEnabled());
    EXPECT_EQ(window->Progress_bar->minimum(), 0);
    EXPECT_EQ(window->Progress_bar->maximum(), 100);
    EXPECT_EQ(window->Progress_bar->value(), 0);

    // The tick timer runs from the moment the window opens, not just during a flash, so an active
    // timer says nothing about a transfer; Flashing() does.
    EXPECT_FALSE(window->Flashing());
    EXPECT_TRUE(window->Tick_timer->isActive());
    EXPECT_EQ(window->Tick_timer->interval(), Tick_interval_ms()); // 1, or a coarse timer's step
    EXPECT_EQ(window->Tick_timer->timerType(), Qt::PreciseTimer);

    EXPECT_EQ(window->Open_dialog->nameFilters(), (QStringList {"Intel hex (*.hex)", "All files (*)"}));
    EXPECT_EQ(window->Open_dialog->selectedNameFilter(), "Intel hex (*.hex)");
    EXPECT_EQ(window->Open_dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

// ---- messages ---------------------------------------------------------------

TEST_F(Window_test, Message_box_has_the_caption_one_ok_button_and_no_icon)
{
    Open_window(1);
    // The box comes back without its modal loop having run, otherwise the test would hang here
    // waiting for someone to press OK.
    QMessageBox* box = Make_message_box(window.get(), QStringLiteral("Успешно завершено"));
    EXPECT_EQ(box->windowTitle(), Caption);
    EXPECT_EQ(box->text(), QStringLiteral("Успешно завершено"));
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(box->buttons().size(), 1);
    delete box;
}

TEST_F(Window_test, About_button_shows_the_about_text_line_by_line)
{
    // One entry for each line of the text, with "" for a blank line and trailing spaces counted.
    // Neighbouring literals without a comma between them join into one entry, so the ten entries
    // include two long ones spread over several source lines.
    const char* lines[] = {
        "Программа для прошивки RAVIK.",
        "Порядок работы: ",
        "1) Подключите Ravik, если не установлен драйвер - установите. ",
        "2) Запустите программу. ",
        "3) Выберите нужное устройство (если подключено более одного). ",
        "4) Нажмите [Загрузить], выберите желаемый .hex, ждите завершения. ",
        "",
        " Программа автоматически заменяет инструкцию по адресу 0x0000 на переход в загрузчик. Если "
        "вы не хотите этого, то снимите 'галочку' [Вставлять GOTO...], но при этом вы рискуете "
        "ввести свой Ravik в 'позу', из которой его выведет только программатор.",
        "",
        "ВЫ ВСЕ ДЕЛАЕТЕ НА СВОЙ СТРАХ И РИСК, АВТОР НЕ ОТВЕЧАЕТ ЗА ЛЮБОЙ УЩЕРБ, ВОЗНИКШИЙ ПРИ "
        "ИСПОЛЬЗОВАНИИ ЭТОЙ ПРОГРАММЫ!",
    };
    Open_window(1);
    Click(window->About_button);
    ASSERT_EQ(dialogs.messages.size(), 1);
    // split() keeps empty parts, so blank lines count towards the size. A lone line feed would
    // stay inside a part and make that line differ.
    const QStringList shown = dialogs.messages[0].split(QStringLiteral("\r\n"));
    ASSERT_EQ(shown.size(), static_cast<qsizetype>(std::size(lines)));
    for (size_t i = 0; i < std::size(lines); ++i)
        EXPECT_EQ(shown[i], QString::fromUtf8(lines[i])) << "line " << i + 1;
    EXPECT_FALSE(dialogs.messages[0].contains(QStringLiteral("\n\n"))); // CR LF only
}

// ---- the load button before a transfer --------------------------------------

enum class File { Valid, Invalid, Missing, Cancel, Fifo, Device, Too_large, Cut, Blank };

struct Load_row {
    const char* name;
    int devices;
    File file;
    const char* message; // null: none
    bool armed;          // device opened, the flash's start delay running, button disabled
};

// Each refused row must leave the device closed and the button enabled; just the last row gets as
// far as opening the device. A null message means that no message at all may appear, not that the
// text is ignored.
const Load_row Load_rows[] = {
    {"cancelled_dialog", 1, File::Cancel, nullptr, false},
    {"missing_file", 1, File::Missing, "Ошибка считывания hex-файла", false},
    {"invalid_file", 1, File::Invalid, "Ошибка считывания hex-файла", false},
    // Neither waits for a writer nor reads endless bytes: refused at once.
    {"fifo_without_writer", 1, File::Fifo, "Ошибка считывания hex-файла", false},
    {"endless_device", 1, File::Device, "Ошибка считывания hex-файла", false},
    {"valid_records_in_a_file_over_16_mib", 1, File::Too_large, "Ошибка считывания hex-файла", false},
    // No end-of-file record: cut, or copied only in part.
    {"file_cut_before_its_end_of_file_record", 1, File::Cut, "Ошибка считывания hex-файла", false},
    {"file_of_blank_lines", 1, File::Blank, "Ошибка считывания hex-файла", false},
    {"no_interface", 0, File::Valid, "Выберите устройство", false},
    {"valid_file", 1, File::Valid, nullptr, true},
};

// GoogleTest finds this by argument type and prints the row's name on a failure instead of its raw
// bytes. It has to stay in the same namespace as the row type.
void PrintTo(const Load_row& row, std::ostream* out) { *out << row.name; }

struct Load_button : Window_test, ::testing::WithParamInterface<Load_row> { };

TEST_P(Load_button, Ends_as_the_file_and_device_list_allow)
{
    const Load_row& row = GetParam();
    Open_window(row.devices);
    dialogs.cancel = row.file == File::Cancel;
    // Each case only prepares the path that the recorded file dialog will hand to the window;
    // nothing is loaded until the click below.
    switch (row.file) {
    case File::Valid:
        dialogs.file = QString::fromStdString(Write_hex_file(Sample_image(), "valid.hex"));
        break;
    case File::Invalid:
        // The record announces 0x10 = 16 data bytes at address 0000, type 00, but goes on with
        // "zz", which are not hex digits.
        dialogs.file = QString::fromStdString(Write_text_file(":10000000zz\r\n", "bad.hex"));
        break;
    case File::Fifo:
        dialogs.file = QString::fromStdString(Make_fifo("fifo.hex"));
        // Make_fifo returns an empty path when it fails; stopping here keeps that from passing for
        // a refused file.
        ASSERT_FALSE(dialogs.file.isEmpty());
        break;
    case File::Device: dialogs.file = QStringLiteral("/dev/zero"); break;
    case File::Cut: {
        // The first half of a good file, as a copy cut short leaves it.
        std::ifstream whole(Write_hex_file(Sample_image(), "whole.hex"), std::ios::binary);
        const std::string text {std::istreambuf_iterator<char>(whole), std::istreambuf_iterator<char>()};
        dialogs.file = QString::fromStdString(Write_text_file(text.substr(0, text.size() / 2), "cut.hex"));
        break;
    }
    case File::Blank:
        dialogs.file = QString::fromStdString(Write_text_file(std::string(50, '\n'), "blank.hex"));
        break;
    case File::Too_large: {
        const std::string path = Write_hex_file(Sample_image(), "large.hex");
        // 16 * 1024 * 1024 + 1 = 16777217 bytes, one more than 16 MiB. Growing the file leaves the
        // good records at its start untouched, so its size and zero tail are all that set it apart
        // from the valid file.
        std::filesystem::resize_file(path, 16 * 1024 * 1024 + 1); // sparse: zero bytes end lines
        dialogs.file = QString::fromStdString(path);
        break;
    }
    // Serves both Missing and Cancel. For Cancel the path must go unused: a window that ignored
    // the cancelled dialog would try this file and show an error, which the row forbids.
    default: dialogs.file = QStringLiteral("/nonexistent/firmware.hex"); break;
    }
    if (row.devices == 0) {
        EXPECT_EQ(window->Device_list->count(), 0);
        EXPECT_EQ(window->Device_list->currentIndex(), -1);
        EXPECT_EQ(window->Device_list->placeholderText(), QStringLiteral("Подключите устройство"));
    }

    // mouseClick returns after the button's handler has run, so the checks below see the state
    // right after the click, before the event loop has moved a transfer on.
    Click(window->Load_button);
    // The file dialog is expected once in every row, also with no interface attached.
    EXPECT_EQ(dialogs.file_dialogs, 1);
    const QStringList expected = row.message ? QStringList {QString::fromUtf8(row.message)} : QStringList {};
    EXPECT_EQ(dialogs.messages, expected);
    EXPECT_EQ(window->Flashing(), row.armed); // the start delay runs
    EXPECT_EQ(window->Load_button->isEnabled(), !row.armed);
    // A refused file or a missing device must not leave the interface open; the accepted file
    // opens it already during the start delay.
    EXPECT_EQ(ravik_sim_is_open(0), row.armed ? 1 : 0);
    if (row.armed) {
        EXPECT_EQ(ravik_sim_lines(0), 0); // opened with both lines cleared
    }
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Rows, Load_button, ::testing::ValuesIn(Load_rows),
    [](const auto& info) { return std::string(info.param.name); });

// ---- whole transfers ------------------------------------------------------

struct Flash_row {
    const char* name;
    int devices;
    int selected;
    bool jump;
};

// The second row picks the interface that is not selected by default, so a window that ignored the
// selection would write to the wrong memory and fail. With the jump off, bytes 0 to 3 must arrive
// as they are in the file.
const Flash_row Flash_rows[] = {
    {"one_interface_with_jump", 1, 0, true},
    {"second_of_two_without_jump", 2, 1, false},
};

void PrintTo(const Flash_row& row, std::ostream* out) { *out << row.name; }

struct Whole_flash : Window_test, ::testing::WithParamInterface<Flash_row> { };

TEST_P(Whole_flash, Writes_the_image_into_the_selected_interface)
{
    const Flash_row& row = GetParam();
    Open_window(row.devices);
    ASSERT_EQ(window->Device_list->count(), row.devices);
    for (int i = 0; i < row.devices; ++i)
        EXPECT_EQ(window->Device_list->itemText(i),
            QString::fromUtf8(Device_description(i)) + " (" + QString::fromUtf8(Device_serial(i)) + ")");
    // With two interfaces attached, the entries must differ or the user could not tell which one
    // is about to be flashed.
    if (row.devices > 1) { EXPECT_NE(window->Device_list->itemText(0), window->Device_list->itemText(1)); }
    EXPECT_EQ(window->Device_list->currentIndex(), 0);

    Image expected = Sample_image();
    dialogs.file = QString::fromStdString(Write_hex_file(expected, "firmware.hex"));
    // The file is written before these bytes are changed, so it still holds the sample's own first
    // four bytes and the jump can only come from the loader. Patching the image first would hide a
    // loader that inserts nothing.
    if (row.jump) expected[0] = 0xA0, expected[1] = 0xEF, expected[2] = 0x3F, expected[3] = 0xF0;
    window->Jump_check_box->setChecked(row.jump);
    window->Device_list->setCurrentIndex(row.selected);

    Click(window->Load_button);
    ASSERT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_FALSE(window->Load_button->isEnabled());
    EXPECT_EQ(window->Progress_bar->maximum(), 100);

    // The bar keeps its idle range of 0 to 100 through the start delay; a new maximum is the sign
    // that the transfer has begun.
    ASSERT_TRUE(Eventually([&] { return window->Progress_bar->maximum() != 100; }, Window_limit, Run_events));
    EXPECT_EQ(window->Progress_bar->minimum(), 0);
    // 32575 is 0x7F3F, the last address of program memory: Memory_size 0x7F40 = 32576, less one.
    EXPECT_EQ(window->Progress_bar->maximum(), 32575);

    ASSERT_TRUE(Eventually([&] { return !dialogs.messages.isEmpty(); }, Window_limit, Run_events));
    EXPECT_EQ(dialogs.messages, QStringList {QStringLiteral("Успешно завершено")});
    EXPECT_TRUE(window->Load_button->isEnabled());
    EXPECT_EQ(window->Progress_bar->value(), 32575);
    // The success message may come before the device is closed, so closing is awaited on its own
    // instead of being checked at once.
    ASSERT_TRUE(Eventually([&] { return ravik_sim_is_open(row.selected) == 0; }, Window_limit, Run_events));
    EXPECT_EQ(ravik_sim_lines(row.selected), 0);

    // The whole memory is compared, including the 0xFF ranges that the HEX file leaves out, so a
    // stray write anywhere shows up.
    EXPECT_EQ(First_difference(Sim_memory(row.selected), expected), "same");
    for (int other = 0; other < row.devices; ++other) {
        if (other == row.selected) continue;
        // The simulator was started anew for this test, so an interface that was not selected must
        // still be blank, 0xFF throughout.
        EXPECT_EQ(First_difference(Sim_memory(other), Image(Memory_size, 0xFF)), "same")
            << "device " << other;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Whole_flash, ::testing::ValuesIn(Flash_rows),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Window_test, Silent_interface_reports_no_answer_and_enables_the_button_again)
{
    Open_window(1, "silent");
    dialogs.file = QString::fromStdString(Write_hex_file(Sample_image(), "firmware.hex"));
    Click(window->Load_button);
    // The disabled button shows that the flash was accepted and started, so the message awaited
    // next comes from the transfer and not from a refused file.
    EXPECT_FALSE(window->Load_button->isEnabled());
    ASSERT_TRUE(Eventually([&] { return !dialogs.messages.isEmpty(); }, Window_limit, Run_events));
    EXPECT_EQ(dialogs.messages, QStringList {QStringLiteral("Устройство не отвечает")});
    EXPECT_TRUE(window->Load_button->isEnabled());
    ASSERT_TRUE(Eventually([&] { return ravik_sim_is_open(0) == 0; }, Window_limit, Run_events));
    EXPECT_EQ(ravik_sim_lines(0), 0);
    // Without an answer from the device nothing may be written, so the memory stays blank.
    EXPECT_EQ(First_difference(Sim_memory(0), Image(Memory_size, 0xFF)), "same");
}

TEST_F(Window_test, Closing_the_window_mid_transfer_stops_it_and_frees_the_interface)
{
    Open_window(1, nullptr, "100000"); // about 3.5 s for the image
    dialogs.file = QString::fromStdString(Write_hex_file(Sample_image(), "firmware.hex"));
    Click(window->Load_button);
    // 64 of 32575 is about 0.2 % of the image, so at this slow rate nearly all of the transfer is
    // still ahead when the window closes.
    ASSERT_TRUE(Eventually([&] { return window->Progress_bar->value() >= 64; }, Window_limit, Run_events));
    window->close();
    window.reset(); // with it its presenter, which stops the transfer
    // Checked without waiting: the window's destruction must have stopped the transfer, closed the
    // device and cleared its lines by the time it returns.
    EXPECT_EQ(ravik_sim_is_open(0), 0);
    EXPECT_EQ(ravik_sim_lines(0), 0);
    EXPECT_TRUE(dialogs.messages.isEmpty());

    // The interface takes a new flash at once, byte for byte.
    window = std::make_unique<Loader_window>(Recording_dialogs(dialogs));
    // The simulator is not restarted, so the second flash meets the memory the broken-off one left
    // behind. The recorder still holds the same file path.
    window->show();
    Image expected = Sample_image();
    // A new window starts with the jump box checked, and this test leaves it so; hence the jump is
    // expected over the sample's first four bytes.
    expected[0] = 0xA0, expected[1] = 0xEF, expected[2] = 0x3F, expected[3] = 0xF0;
    Click(window->Load_button);
    ASSERT_TRUE(Eventually([&] { return !dialogs.messages.isEmpty(); }, Window_limit, Run_events));
    EXPECT_EQ(dialogs.messages, QStringList {QStringLiteral("Успешно завершено")});
    EXPECT_EQ(First_difference(Sim_memory(0), expected), "same");
}

// A stop signal closes the window as its close button does: mid-transfer the
// flash stops with it and the interface is free again.
TEST_F(Window_test, A_stop_signal_closes_the_window_and_frees_the_interface)
{
    Open_window(1, nullptr, "100000");
    std::atomic<int> status {0};
    // This must be in place before the signal is sent, as an unhandled SIGTERM would end the test
    // process itself. The status is declared first so that it outlives the object that was given a
    // reference to it.
    auto stop_signals = Close_on_stop_signals(*window, status);
    dialogs.file = QString::fromStdString(Write_hex_file(Sample_image(), "firmware.hex"));
    Click(window->Load_button);
    ASSERT_TRUE(Eventually([&] { return window->Progress_bar->value() >= 64; }, Window_limit, Run_events));
    kill(getpid(), SIGTERM);
    // Closing only hides the window; the object lives on in the fixture's pointer, so it can still
    // be asked whether it is visible.
    ASSERT_TRUE(Eventually([&] { return !window->isVisible(); }, Window_limit, Run_events));
    // 143 is 128 + 15, the usual exit status for a process ended by SIGTERM, whose number is 15.
    EXPECT_EQ(status.load(), 143);
    // Released before the window, because it was set up with a reference to that window.
    stop_signals.reset();
    window.reset();
    EXPECT_EQ(ravik_sim_is_open(0), 0);
    EXPECT_EQ(ravik_sim_lines(0), 0);
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

} // namespace
