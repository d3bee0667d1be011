/*
 * Builds the fixed-size main window from standard Win32 controls and connects it to the loader
 * logic in both directions. Clicks and timer messages reach the window procedure, which passes
 * them on together with the global View; calls made on View come back as messages to the controls.
 * Text is UTF-8 on the loader's side and UTF-16 on the Windows side, converted at this border.
 * Creation fills View before the controls are made, and destruction clears its handle.
 */
#include "loader/win32/form_win32.h"

#include "loader/presenter.h"
#include "loader/texts.h"

#include <commctrl.h>
#include <commdlg.h>

#include <utility>

namespace {

const wchar_t* const Form_class = L"TForm1";

// Position and size at 96 dpi, as designed; the combo box height includes its list.
struct Control_layout {
    // Also the child window identifier, by which Item() finds the control and WM_COMMAND names its
    // sender.
    Form_id id;
    const wchar_t* window_class;
    DWORD style;
    int left, top, width, height;
};
// Controls are created in this order, which is also their tab order. The combo box has no
// CBS_SORT, so its items stay in the order added and an item's index can serve as the device
// number.
constexpr Control_layout Layout[] = {
    {Button2, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 16, 16, 97, 25},
    {ComboBox1, L"COMBOBOX", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 136, 16, 161, 200},
    {ProgressBar1, PROGRESS_CLASSW, 0, 24, 88, 297, 17},
    {CheckBox1, L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 16, 48, 153, 17},
    {Button1, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 200, 48, 75, 25},
};

constexpr int Form_left = 199, Form_top = 126, Client_width = 338, Client_height = 118;
// No sizing border or maximize box: the controls have fixed positions and nothing moves them after
// creation.
constexpr DWORD Form_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// The view the presenter drives; one window per process.
struct Form_view final : Loader_view {
    HWND form = nullptr;
    Form_dialogs dialogs;

    HWND Item(Form_id id) const { return GetDlgItem(form, id); }

    void Set_caption(const std::string& text) override { SetWindowTextW(form, Wide(text).c_str()); }
    void Show_message(const std::string& text) override { dialogs.message(form, Wide(text)); }
    void Enable_load_button(bool enabled) override { EnableWindow(Item(Button2), enabled); }
    void Add_device_item(const std::string& text) override
    {
        // The temporary string lives until SendMessageW returns, which is long enough because the
        // combo box stores its own copy.
        SendMessageW(Item(ComboBox1), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
    }
    void Select_device_item(int item) override { SendMessageW(Item(ComboBox1), CB_SETCURSEL, item, 0); }
    int Selected_device_item() override
    {
        return static_cast<int>(SendMessageW(Item(ComboBox1), CB_GETCURSEL, 0, 0)); // CB_ERR is -1
    }
    bool Jump_checked() override { return SendMessageW(Item(CheckBox1), BM_GETCHECK, 0, 0) == BST_CHECKED; }
    void Set_progress_range(int32_t minimum, int32_t maximum) override
    {
        SendMessageW(Item(ProgressBar1), PBM_SETRANGE32, minimum, maximum);
    }
    void Set_progress_position(int32_t position) override
    {
        SendMessageW(Item(ProgressBar1), PBM_SETPOS, position, 0);
    }
    void Enable_start_timer(bool enabled) override
    {
        // SetTimer repeats every second until killed, so a single delay needs whoever handles the
        // first tick to turn it off. Enabling it again while it runs restarts the second.
        if (enabled)
            SetTimer(form, Timer1, 1000, nullptr);
        else
            KillTimer(form, Timer1);
    }
    bool Choose_file(std::string& path) override
    {
        std::wstring chosen;
        // On cancel, path keeps what the caller had in it.
        if (!dialogs.open_file(form, chosen)) return false;
        path = Utf8(chosen);
        return true;
    }
};
Form_view View;

// Made on the first call and kept for the life of the process: WM_SETFONT does not hand over
// ownership, so the font must outlast the controls using it.
HFONT Form_font()
{
    // MS Sans Serif, height -11 (8 points at 96 dpi).
    static HFONT font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
    return font;
}

void Create_controls(HWND form, HINSTANCE instance)
{
    for (const Control_layout& c : Layout) {
        HWND control = CreateWindowExW(0, c.window_class, L"", WS_CHILD | WS_VISIBLE | c.style, c.left, c.top,
            c.width, c.height, form, reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance, nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(Form_font()), FALSE);
    }
    SetWindowTextW(GetDlgItem(form, Button2), Wide(Texts::Load_caption).c_str());
    // This fills only the edit field and adds no list item, so device numbering still starts at 0
    // and the selection reads as none until an item is selected.
    SetWindowTextW(GetDlgItem(form, ComboBox1), Wide(Texts::Device_placeholder).c_str());
    SendMessageW(GetDlgItem(form, ProgressBar1), PBM_SETRANGE32, 0, 100);
    SetWindowTextW(GetDlgItem(form, CheckBox1), Wide(Texts::Jump_caption).c_str());
    SendMessageW(GetDlgItem(form, CheckBox1), BM_SETCHECK, BST_CHECKED, 0);
    SetWindowTextW(GetDlgItem(form, Button1), Wide(Texts::About_caption).c_str());
}

LRESULT CALLBACK Form_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_COMMAND:
        // The check box's clicks arrive here too and need no action, since BS_AUTOCHECKBOX toggles
        // itself. Other notifications, such as the combo box's, go on to DefWindowProcW.
        if (HIWORD(wparam) == BN_CLICKED) {
            if (LOWORD(wparam) == Button2) Loader_load_clicked(View); // Button2Click
            if (LOWORD(wparam) == Button1) Loader_about(View);        // Button1Click
            return 0;
        }
        break;
    // Windows merges missed timer periods into one message, so the number of WM_TIMER messages
    // does not measure time.
    case WM_TIMER:
        // Message boxes run their own loop, which goes on dispatching these.
        if (wparam == Timer1) Loader_start_timer(View); // Timer1Timer
        if (wparam == Timer2) Loader_tick(View);        // Timer2Timer
        return 0;
    case WM_CTLCOLORSTATIC:
        // The check box on the face colour, like the form.
        SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_BTNFACE));
        // System colour brushes belong to Windows and must not be deleted, so returning one for
        // each message leaks nothing.
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_DESTROY:
        KillTimer(window, Timer1);
        KillTimer(window, Timer2);
        // A null handle lets Create_form make a window again.
        View.form = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

// Converts in two passes, the first only measuring. Lengths are passed explicitly, so no
// terminator is counted: the 18 bytes of "Загрузить" give 9 wide characters. Empty text returns
// early because the API rejects a length of 0.
std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// The reverse of Wide(), with the same two passes. The last two arguments have to be null for
// CP_UTF8.
std::string Utf8(const std::wstring& wide)
{
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(
        CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(
        CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

Form_dialogs Default_dialogs()
{
    Form_dialogs dialogs;
    dialogs.message = [](HWND form, const std::wstring& text) {
        // Read back from the window, so the box carries whatever caption was last set, cut to 127
        // characters.
        wchar_t caption[128] = L"";
        GetWindowTextW(form, caption, static_cast<int>(std::size(caption)));
        MessageBoxW(form, text.c_str(), caption, MB_OK);
    };
    dialogs.open_file = [](HWND form, std::wstring& path) {
        // Must start out empty, as the dialog takes any content as the initial file name. A path
        // that does not fit its 1040 characters makes the call fail, which the caller sees as a
        // cancel.
        wchar_t file[MAX_PATH * 4] = L"";
        OPENFILENAMEW dialog {};
        dialog.lStructSize = sizeof dialog;
        dialog.hwndOwner = form;
        // Each part ends with a null and the list with two: the one written last and the literal's
        // own.
        dialog.lpstrFilter = L"Intel hex\0*.hex\0All files\0*.*\0";
        dialog.nFilterIndex = 1;
        dialog.lpstrFile = file;
        dialog.nMaxFile = static_cast<DWORD>(std::size(file));
        dialog.Flags = OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_EXPLORER;
        if (!GetOpenFileNameW(&dialog)) return false;
        path = file;
        return true;
    };
    return dialogs;
}

HWND Create_form(HINSTANCE instance, Form_dialogs dialogs)
{
    // Runs once per process. A failed registration is remembered as well, so every later call
    // returns null.
    static const bool registered = [instance] {
        INITCOMMONCONTROLSEX controls {sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        WNDCLASSEXW form_class {};
        form_class.cbSize = sizeof form_class;
        form_class.lpfnWndProc = Form_procedure;
        form_class.hInstance = instance;
        form_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        form_class.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        form_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        form_class.lpszClassName = Form_class;
        return RegisterClassExW(&form_class) != 0;
    }();
    if (!registered || View.form) return nullptr;

    RECT frame {0, 0, Client_width, Client_height};
    // Grows the client size to the outer size. Left and top become negative, hence the
    // subtractions below.
    AdjustWindowRectEx(&frame, Form_style, FALSE, 0);
    HWND form = CreateWindowExW(0, Form_class, L"Form1", Form_style, Form_left, Form_top,
        frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
    if (!form) return nullptr;
    // Has to precede any call through View, whose methods look controls up by this handle.
    // Messages sent during CreateWindowExW itself arrive while it is still null.
    View.form = form;
    View.dialogs = std::move(dialogs);
    Create_controls(form, instance);
    Loader_construct(View);
    SetTimer(form, Timer2, 1, nullptr); // enabled from creation; Windows ticks it at its timer resolution
    // The style lacks WS_VISIBLE, so the caller receives a hidden window and has to show it.
    return form;
}
