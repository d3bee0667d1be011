// The loader's main window as a native Win32 window: the same controls,
// places and texts as the Qt window, with the handlers in the presenter that
// each window owns.
//
// Errors: Create_loader_window returns null when the window cannot be made;
// the handlers' failures are shown in message boxes, as the presenter's.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace ravik::loader {

// Control and timer identifiers, named for what they do.
enum Control_id : int {
    Load_button = 101,
    Device_list = 102,
    Progress_bar = 103,
    Jump_check_box = 104,
    About_button = 105,
    Tick_timer = 2, // 1 ms: the flash's progress and ending
};

// The window's modal dialogs, replaceable so that tests never block in one.
struct Win32_dialogs {
    std::function<void(HWND window, const std::wstring& text)> message;
    // False when the user cancels; otherwise the chosen file in `path` (UTF-16).
    std::function<bool(HWND window, std::wstring& path)> open_file;
};
// MessageBoxW with the window's caption, OK only, no icon; GetOpenFileNameW
// with the "Intel hex|*.hex|All files|*.*" filter.
Win32_dialogs Default_dialogs();

// Creates the window and its controls, runs its presenter's start (driver,
// device list) and starts the tick timer. The window is not shown yet; its
// presenter goes with it when it is destroyed.
HWND Create_loader_window(HINSTANCE instance, Win32_dialogs dialogs = Default_dialogs());

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

} // namespace ravik::loader
