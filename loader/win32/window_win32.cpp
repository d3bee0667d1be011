#include "window_win32.h"

#include "presenter.h"
#include "texts.h"

#include <commctrl.h>
#include <commdlg.h>

#include <utility>

namespace ravik::loader {

namespace {

const wchar_t* const Window_class = L"RavikLoader";

// Position and size at 96 dpi, as designed; the combo box height includes its list.
struct Control_layout {
    Control_id id;
    const wchar_t* window_class;
    DWORD style;
    int left, top, width, height;
};
// The array order is also the Tab order, because dialog navigation follows the order in which
// child windows are created. The progress bar has no WS_TABSTOP, so Tab passes from the device
// list to the check box.
constexpr Control_layout Layout[] = {
    {Load_button, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 16, 16, 97, 25},
    {Device_list, L"COMBOBOX", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 136, 16, 161, 200},
    {Progress_bar, PROGRESS_CLASSW, 0, 24, 88, 297, 17},
    {Jump_check_box, L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 16, 48, 153, 17},
    {About_button, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 200, 48, 75, 25},
};

constexpr int Window_left = 199, Window_top = 126, Client_width = 338, Client_height = 118;
constexpr DWORD Window_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// One window's view and presenter, made with the window and destroyed with it.
struct Window_state final : Loader_view {
    // Not owned: the window owns this state and deletes it in WM_NCDESTROY.
    HWND window;
    Win32_dialogs dialogs;
    // Declared last, so it is built after the handle and the dialogs and destroyed before them.
    Loader_presenter presenter {*this};

    Window_state(HWND window, Win32_dialogs dialogs) : window(window), dialogs(std::move(dialogs)) { }

    HWND Item(Control_id id) const { return GetDlgItem(window, id); }

    void Set_caption(const std::string& text) override { SetWindowTextW(window, Wide(text).c_str()); }
    void Show_message(const std::string& text) override { dialogs.message(window, Wide(text)); }
    void Enable_load_button(bool enabled) override { EnableWindow(Item(Load_button), enabled); }
    void Add_device_item(const std::string& text) override
    {
        SendMessageW(Item(Device_list), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
    }
    void Select_device_item(int item) override { SendMessageW(Item(Device_list), CB_SETCURSEL, item, 0); }
    int Selected_device_item() override
    {
        return static_cast<int>(SendMessageW(Item(Device_list), CB_GETCURSEL, 0, 0)); // CB_ERR is -1
    }
    bool Jump_checked() override
    {
        return SendMessageW(Item(Jump_check_box), BM_GETCHECK, 0, 0) == BST_CHECKED;
    }
    void Set_progress_range(int32_t minimum, int32_t maximum) override
    {
        SendMessageW(Item(Progress_bar), PBM_SETRANGE32, minimum, maximum);
    }
    void Set_progress_position(int32_t position) override
    {
        SendMessageW(Item(Progress_bar), PBM_SETPOS, position, 0);
    }
    bool Choose_file(std::string& path) override
    {
        std::wstring chosen;
        if (!dialogs.open_file(window, chosen)) return false;
        path = Utf8(chosen);
        return true;
    }
};

Window_state* State_of(HWND window)
{
    return reinterpret_cast<Window_state*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// One font is made at first use and shared by the controls of all windows. WM_SETFONT does not
// hand over ownership, so it must not be deleted while a control still draws with it. The negative
// height asks for character height: 8 * 96 / 72 = 10.67, rounded to 11.
HFONT Window_font()
{
    // MS Sans Serif, height -11 (8 points at 96 dpi).
    static HFONT font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
    return font;
}

void Create_controls(HWND window, HINSTANCE instance)
{
    for (const Control_layout& c : Layout) {
        // For a child window the menu parameter carries the control identifier, which GetDlgItem
        // and WM_COMMAND use later.
        HWND control =
            CreateWindowExW(0, c.window_class, L"", WS_CHILD | WS_VISIBLE | c.style, c.left, c.top, c.width,
                c.height, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance, nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(Window_font()), FALSE);
    }
    SetWindowTextW(GetDlgItem(window, Load_button), Wide(Texts::Load_caption).c_str());
    // CBS_DROPDOWN has an edit field, so this text can stand there while no item is selected.
    SetWindowTextW(GetDlgItem(window, Device_list), Wide(Texts::Device_placeholder).c_str());
    SendMessageW(GetDlgItem(window, Progress_bar), PBM_SETRANGE32, 0, 100);
    SetWindowTextW(GetDlgItem(window, Jump_check_box), Wide(Texts::Jump_caption).c_str());
    SendMessageW(GetDlgItem(window, Jump_check_box), BM_SETCHECK, BST_CHECKED, 0);
    SetWindowTextW(GetDlgItem(window, About_button), Wide(Texts::About_caption).c_str());
}

LRESULT CALLBACK Window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    Window_state* state = State_of(window);
    if (!state) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wparam) == BN_CLICKED) {
            if (LOWORD(wparam) == Load_button) state->presenter.Load_clicked();
            if (LOWORD(wparam) == About_button) state->presenter.About_clicked();
            return 0;
        }
        break;
    case WM_TIMER:
        // Message boxes run their own loop, which goes on dispatching these.
        if (wparam == Tick_timer) state->presenter.Tick();
        return 0;
    case WM_CTLCOLORSTATIC:
        // The check box on the face colour, like the window.
        SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_DESTROY:
        KillTimer(window, Tick_timer);
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY:
        // The last message: a transfer still running stops with the presenter.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        delete state;
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

std::wstring Wide(const std::string& utf8)
{
    // The conversion call rejects a zero length, so empty text is answered here. The first call
    // below measures, the second fills: "é" is two bytes in UTF-8 and gives n = 1.
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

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

Win32_dialogs Default_dialogs()
{
    Win32_dialogs dialogs;
    dialogs.message = [](HWND window, const std::wstring& text) {
        wchar_t caption[128] = L"";
        GetWindowTextW(window, caption, static_cast<int>(std::size(caption)));
        MessageBoxW(window, text.c_str(), caption, MB_OK);
    };
    dialogs.open_file = [](HWND window, std::wstring& path) {
        // Must start empty, as the dialog takes its content as the proposed file name.
        wchar_t file[MAX_PATH * 4] = L"";
        OPENFILENAMEW dialog {};
        dialog.lStructSize = sizeof dialog;
        dialog.hwndOwner = window;
        // Pairs of label and pattern, ended by an empty string: the literal's own terminator
        // supplies the second null.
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

HWND Create_loader_window(HINSTANCE instance, Win32_dialogs dialogs)
{
    // Runs once per process, since registering the same class name again would fail. The result is
    // kept, so a failed registration makes later calls return null as well.
    static const bool registered = [instance] {
        INITCOMMONCONTROLSEX controls {sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        WNDCLASSEXW window_class {};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = Window_procedure;
        window_class.hInstance = instance;
        window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        window_class.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        // A class brush may be given as a system colour index plus one.
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        window_class.lpszClassName = Window_class;
        return RegisterClassExW(&window_class) != 0;
    }();
    if (!registered) return nullptr;

    // Client_width and Client_height exclude caption and borders. The adjusted rectangle starts at
    // negative coordinates, hence the subtractions below.
    RECT frame {0, 0, Client_width, Client_height};
    AdjustWindowRectEx(&frame, Window_style, FALSE, 0);
    HWND window = CreateWindowExW(0, Window_class, L"", Window_style, Window_left, Window_top,
        frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
    if (!window) return nullptr;
    Create_controls(window, instance);
    auto* state = new Window_state(window, std::move(dialogs));
    // Stored before Window_created, so that messages dispatched while it runs, as by a message
    // box, already reach the presenter.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    state->presenter.Window_created();
    SetTimer(window, Tick_timer, static_cast<UINT>(Tick_interval_ms()),
        nullptr); // enabled from creation; Windows ticks it at its timer resolution
    return window;
}

} // namespace ravik::loader
