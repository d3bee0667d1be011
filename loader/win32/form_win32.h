// The loader's main window as a native Win32 window: the same controls,
// places and texts as the designed form, with the handlers in the presenter.
//
// Errors: Create_form returns null when the window cannot be made; the
// handlers' failures are shown in message boxes, as the presenter's.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// Control and timer identifiers, named after the form's controls.
enum Form_id : int {
    Button2 = 101,
    ComboBox1 = 102,
    ProgressBar1 = 103,
    CheckBox1 = 104,
    Button1 = 105,
    Timer1 = 1,
    Timer2 = 2,
};

// The window's modal dialogs, replaceable so that tests never block in one.
struct Form_dialogs {
    std::function<void(HWND form, const std::wstring& text)> message;
    // False when the user cancels; otherwise the chosen file in `path` (UTF-16).
    std::function<bool(HWND form, std::wstring& path)> open_file;
};
// MessageBoxW with the window's caption, OK only, no icon; GetOpenFileNameW
// with the "Intel hex|*.hex|All files|*.*" filter.
Form_dialogs Default_dialogs();

// Creates Form1 and its controls, runs the form's construction (driver,
// device list) and starts Timer2. The window is not shown yet.
HWND Create_form(HINSTANCE instance, Form_dialogs dialogs = Default_dialogs());

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
