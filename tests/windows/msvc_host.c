/* A host program built the way MSVC users build: clang for the MSVC target,
 * lld-link, linked against RAVDLL through the shipped RAVDLL.lib (with
 * /safeseh on 32-bit). There is no MSVC C runtime or Windows SDK here, so it
 * has its own entry point and declares the few kernel32 calls it makes.
 * Runs one CAN session: start, the connected notification (code 0), one
 * frame and its loopback, stop. Exit status 0 when it went as expected. */
#include <ravdll.h>

#include <stdint.h>

#define WINAPI __stdcall
typedef void* HANDLE;
__declspec(dllimport) HANDLE WINAPI GetStdHandle(uint32_t which);
__declspec(dllimport) int WINAPI
    WriteFile(HANDLE file, const void* data, uint32_t size, uint32_t* written, void* overlapped);
__declspec(dllimport) HANDLE WINAPI CreateEventA(void* security, int manual, int initial, const char* name);
__declspec(dllimport) int WINAPI SetEvent(HANDLE event);
__declspec(dllimport) uint32_t WINAPI WaitForSingleObject(HANDLE object, uint32_t milliseconds);
__declspec(dllimport) void WINAPI ExitProcess(uint32_t code);

static HANDLE Connected, Looped_back;
static volatile uint32_t Got_identifier;

static void Say(const char* text)
{
    uint32_t length = 0, written;
    while (text[length]) ++length;
    WriteFile(GetStdHandle((uint32_t)-11), text, length, &written, 0); /* STD_OUTPUT_HANDLE */
}

static void RAVDLL_CALL On_error(int32_t code)
{
    if (code == RAVDLL_CONNECTED) SetEvent(Connected);
}

static void RAVDLL_CALL On_receive(
    uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    (void)data;
    (void)length;
    (void)timestamp;
    Got_identifier = identifier;
    SetEvent(Looped_back);
}

static uint32_t Session(void)
{
    static const uint8_t data[2] = {0x11, 0x22};
    Connected = CreateEventA(0, 1, 0, 0);
    Looped_back = CreateEventA(0, 1, 0, 0);
    Register_error_event(On_error);
    Register_resive_event(On_receive);
    if (!Construct_Commdev() || Get_number_connected_device() < 1) return Say("no interface\n"), 1;
    Start_Commdev(0);
    if (WaitForSingleObject(Connected, 10000) != 0) return Say("not connected\n"), 1;
    if (!Set_BR(500000) || !Send_CAN(0x123, data, 2)) return Say("a command was refused\n"), 1;
    if (WaitForSingleObject(Looped_back, 10000) != 0 || Got_identifier != 0x123)
        return Say("no loopback\n"), 1;
    Stop_Commdev();
    Say("frame looped back\n");
    return 0;
}

void mainCRTStartup(void) { ExitProcess(Session()); }
