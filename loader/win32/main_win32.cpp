// RavikLoader: the firmware loader's window program, native Win32 front end.
#include "loader/presenter.h"
#include "loader/win32/form_win32.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show)
{
    HWND form = Create_form(instance);
    if (!form) return 1;
    ShowWindow(form, show);
    UpdateWindow(form);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Tab and the arrow keys move between the controls, as on a form.
        if (IsDialogMessageW(form, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    Loader_exit();
    return static_cast<int>(message.wParam);
}
