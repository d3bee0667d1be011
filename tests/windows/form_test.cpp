// The native loader window under Wine, against the simulated ftd2xx.dll beside
// the test: its controls as designed, its texts, and a whole flash driven
// through its buttons and timers.
#include "presenter.h"
#include "texts.h"
#include "window_win32.h"
#include "ravik_sim.h"

#include <commctrl.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace ravik::loader;

namespace {

// Tests the native window by sending it the messages its controls would send and reading the
// controls back through the Win32 API. Each Window_world sets up the simulator, creates one window
// whose dialogs are replaced by recorded answers, and destroys it at the end. Click returns once
// the window has handled it, so refusals are checked directly. A flash runs on timers and needs
// Pump_until to dispatch messages until its closing message is recorded.
struct Window_world {
    HWND loader_window = nullptr;
    std::vector<std::wstring> messages;
    std::wstring file; // what the file dialog "chooses"; empty: cancelled

    explicit Window_world(int devices)
    {
        // The device count has to be in the environment before the simulator is reset and the
        // window created, as the window lists its interfaces from the start.
        _putenv_s("RAVIK_SIM_DEVICES", std::to_string(devices).c_str());
        ravik_sim_reset();
        Win32_dialogs dialogs;
        // Both callbacks hold a pointer to this object, so it must stay where it was built for as
        // long as the window lives.
        dialogs.message = [this](HWND, const std::wstring& text) { messages.push_back(text); };
        dialogs.open_file = [this](HWND, std::wstring& path) {
            path = file;
            return !file.empty();
        };
        loader_window = Create_loader_window(GetModuleHandleW(nullptr), dialogs);
    }
    ~Window_world()
    {
        if (loader_window) DestroyWindow(loader_window); // its presenter stops a transfer still running
    }
    HWND Item(Control_id id) const { return GetDlgItem(loader_window, id); }
    std::wstring Text(HWND window) const
    {
        // Room for 511 characters and the terminating null; longer text would be cut. The buffer
        // starts empty, so a failed call yields an empty string.
        wchar_t text[512] = L"";
        GetWindowTextW(window, text, 512);
        return text;
    }
    void Click(Control_id id)
    {
        // This is the notification a button sends to its parent: id in the low word, BN_CLICKED in
        // the high word, its handle in the last argument. It goes straight to the window, so the
        // button's own enabled state does not hold it back. SendMessageW returns only when the
        // window has handled it.
        SendMessageW(
            loader_window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(Item(id)));
    }
    // Runs the message loop until `done` or, as a guard against a hang only, 60 s.
    template<typename Done> bool Pump_until(Done done)
    {
        const ULONGLONG give_up = GetTickCount64() + 60000;
        while (!done()) {
            if (GetTickCount64() > give_up) return false;
            // Sleeps until any message arrives, timers included, but at most 50 ms, so `done` and
            // the time limit are looked at again even when nothing happens.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        }
        return true;
    }
};

std::wstring Source_file(const char* relative)
{
    // Without the variable, paths are taken from the current directory, for example
    // "./samples/ravik-demo.hex".
    const char* source = std::getenv("RAVIK_SOURCE_DIR");
    return Wide(std::string(source ? source : ".") + "/" + relative);
}

std::wstring Sample_hex() { return Source_file("samples/ravik-demo.hex"); }

struct Layout_row {
    Control_id id;
    const wchar_t* window_class;
    int left, top, width, height; // height 0: not checked (the combo box's is its font's)
    const char* text;
};
// The rows stand in creation order, which the test compares with the window's list of children, so
// reordering them breaks it. The device list's text is the first simulated interface, selected at
// the start.
const Layout_row Layout_rows[] = {
    {Load_button, L"Button", 16, 16, 97, 25, Texts::Load_caption},
    {Device_list, L"ComboBox", 136, 16, 161, 0, "RAVIK USB-CAN A (RVK0000A)"},
    {Progress_bar, L"msctls_progress32", 24, 88, 297, 17, ""},
    {Jump_check_box, L"Button", 16, 48, 153, 17, Texts::Jump_caption},
    {About_button, L"Button", 200, 48, 75, 25, Texts::About_caption},
};

} // namespace

TEST(Win32Form, ControlsTextsAndPlacesAsDesigned)
{
    Window_world world(2);
    ASSERT_NE(world.loader_window, nullptr);
    EXPECT_EQ(world.Text(world.loader_window), L"RAVIK Loader v1.0");
    RECT client;
    GetClientRect(world.loader_window, &client);
    // A client rectangle begins at 0,0, so right and bottom are its width and height.
    EXPECT_EQ(client.right, 338);
    EXPECT_EQ(client.bottom, 118);
    const LONG style = GetWindowLongW(world.loader_window, GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME);

    // Creation order is tab order.
    HWND child = GetWindow(world.loader_window, GW_CHILD);
    for (const Layout_row& row : Layout_rows) {
        SCOPED_TRACE(row.id);
        HWND control = world.Item(row.id);
        ASSERT_NE(control, nullptr);
        // Looking the control up by id and walking the children one by one must lead to the same
        // window; that checks the order as well as the presence.
        EXPECT_EQ(control, child);
        child = GetWindow(child, GW_HWNDNEXT);
        wchar_t window_class[64];
        GetClassNameW(control, window_class, 64);
        EXPECT_EQ(lstrcmpiW(window_class, row.window_class), 0) << window_class;
        RECT r;
        GetWindowRect(control, &r);
        // GetWindowRect gives screen coordinates, while the layout is relative to the client area.
        // The rectangle is converted as two points, its top left and bottom right corners.
        MapWindowPoints(nullptr, world.loader_window, reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ(r.left, row.left);
        EXPECT_EQ(r.top, row.top);
        EXPECT_EQ(r.right - r.left, row.width);
        if (row.height) { EXPECT_EQ(r.bottom - r.top, row.height); }
        EXPECT_EQ(world.Text(control), Wide(row.text));
    }
    EXPECT_EQ(SendMessageW(world.Item(Jump_check_box), BM_GETCHECK, 0, 0), BST_CHECKED);
    // With TRUE the message returns the lower limit, with FALSE the upper one.
    EXPECT_EQ(SendMessageW(world.Item(Progress_bar), PBM_GETRANGE, TRUE, 0), 0);
    EXPECT_EQ(SendMessageW(world.Item(Progress_bar), PBM_GETRANGE, FALSE, 0), 100);
    EXPECT_EQ(SendMessageW(world.Item(Progress_bar), PBM_GETPOS, 0, 0), 0);
    // One item per interface, the first selected.
    EXPECT_EQ(SendMessageW(world.Item(Device_list), CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(world.Item(Device_list), CB_GETCURSEL, 0, 0), 0);
    EXPECT_TRUE(world.messages.empty());
}

TEST(Win32Form, NoInterfaceKeepsThePlaceholderAndAsksForADevice)
{
    Window_world world(0);
    EXPECT_EQ(world.Text(world.Item(Device_list)), Wide(Texts::Device_placeholder));
    EXPECT_EQ(SendMessageW(world.Item(Device_list), CB_GETCOUNT, 0, 0), 0);
    // The file is a good one, so the message can only be about the missing device.
    world.file = Sample_hex();
    world.Click(Load_button);
    EXPECT_EQ(world.messages, std::vector<std::wstring> {Wide(Texts::Select_device)});
    EXPECT_TRUE(IsWindowEnabled(world.Item(Load_button)));
}

TEST(Win32Form, DialogOutcomes)
{
    struct Row {
        const char* name;
        std::wstring file;
        Control_id button;
        std::vector<std::wstring> messages;
    };
    // The whole message list is compared, so the cancelled row also proves that nothing is shown,
    // and the others that exactly one message is.
    const Row rows[] = {
        {"cancelled", L"", Load_button, {}},
        {"unreadable", Wide("C:\\nonexistent\\nothing.hex"), Load_button, {Wide(Texts::Bad_hex_file)}},
        {"a_device", L"NUL", Load_button, {Wide(Texts::Bad_hex_file)}},
        {"cut_before_its_end_of_file_record", Source_file("tests/loader/fixtures/cut.hex"), Load_button,
            {Wide(Texts::Bad_hex_file)}},
        {"about", L"", About_button, {Wide(About_text())}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new window for each row keeps messages of one outcome out of the next.
        Window_world world(1);
        world.file = row.file;
        world.Click(row.button);
        EXPECT_EQ(world.messages, row.messages);
        EXPECT_TRUE(IsWindowEnabled(world.Item(Load_button)));
    }
}

TEST(Win32Form, FlashesThroughTheButtonAndTheTimers)
{
    Window_world world(1);
    world.file = Sample_hex();
    world.Click(Load_button);
    EXPECT_FALSE(IsWindowEnabled(world.Item(Load_button))) << "armed";
    // An assertion, since the checks below make sense only after the flash has ended.
    ASSERT_TRUE(world.Pump_until([&] { return !world.messages.empty(); }));
    EXPECT_EQ(world.messages, std::vector<std::wstring> {Wide(Texts::Completed)});
    EXPECT_TRUE(IsWindowEnabled(world.Item(Load_button)));
    // The upper limit is now 32575 = 0x7F3F, the last address written, instead of the idle 100.
    EXPECT_EQ(SendMessageW(world.Item(Progress_bar), PBM_GETRANGE, FALSE, 0), 32575);

    uint8_t flash[4] = {};
    ASSERT_EQ(ravik_sim_flash(0, flash, sizeof flash), sizeof flash);
    // The jump box is checked by default and left alone here, so the first four bytes in the
    // device must be the inserted jump.
    const uint8_t jump[4] = {0xA0, 0xEF, 0x3F, 0xF0};
    EXPECT_EQ(0, memcmp(flash, jump, 4));
}

TEST(Win32Form, SilentInterfaceEndsWithNoAnswer)
{
    // Set before the world is built, so that the simulator reset and the new window both come
    // after the fault is in place.
    _putenv_s("RAVIK_SIM_FAULT", "silent");
    Window_world world(1);
    world.file = Sample_hex();
    world.Click(Load_button);
    ASSERT_TRUE(world.Pump_until([&] { return !world.messages.empty(); }));
    // The sample file is good and an interface is listed, so the only message expected is the one
    // for a device that does not answer; the button must then allow another try.
    EXPECT_EQ(world.messages, std::vector<std::wstring> {Wide(Texts::No_answer)});
    EXPECT_TRUE(IsWindowEnabled(world.Item(Load_button)));
}
