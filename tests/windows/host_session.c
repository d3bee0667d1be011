/* A host program as existing ones use RAVDLL.dll: loaded with LoadLibrary,
 * every export found by its undecorated name, stdcall callbacks. Runs one CAN
 * session: list, start, the connected notification (code 0), one frame and
 * its loopback, stop. Exit status 0 when the session went as expected. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The calling convention is part of the type: on 32-bit Windows a stdcall callee removes its own
   arguments, so a wrong convention or parameter list would unbalance the stack. */
typedef void(__stdcall* receive_fn)(
    uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp);
typedef void(__stdcall* error_fn)(int32_t code);

/* Filled as a plain array of addresses in main, so the member order must match Names entry by
   entry. */
static struct {
    uint8_t(__stdcall* Construct_Commdev)(void);
    void(__stdcall* Register_resive_event)(receive_fn);
    void(__stdcall* Register_error_event)(error_fn);
    int32_t(__stdcall* Get_number_connected_device)(void);
    void(__stdcall* Get_name_device)(const char**, int32_t);
    void(__stdcall* Start_Commdev)(int32_t);
    void(__stdcall* Stop_Commdev)(void);
    uint8_t(__stdcall* Send_CAN)(uint32_t, const uint8_t*, int32_t);
    uint8_t(__stdcall* Select_line)(uint32_t);
    uint8_t(__stdcall* Set_line_status)(uint32_t);
    uint8_t(__stdcall* Set_BR)(int32_t);
} Dll;
/* Catches a member added or removed without adjusting the count, or padding between members. It
   cannot see two members swapped, nor a change in Names. */
_Static_assert(sizeof Dll == 11 * sizeof(FARPROC), "one slot per export");

static const char* const Names[] = {"Construct_Commdev", "Register_resive_event", "Register_error_event",
    "Get_number_connected_device", "Get_name_device", "Start_Commdev", "Stop_Commdev", "Send_CAN",
    "Select_line", "Set_line_status", "Set_BR"};

/* Filled on the library's link thread, read after the events are set. */
static HANDLE Connected, Looped_back;
/* -1 stands for no code received yet; Other_codes counts the nonzero ones. */
static volatile LONG First_code = -1, Other_codes;
static uint32_t Got_identifier;
static uint8_t Got_data[8];
static int32_t Got_length = -1;

/* The exchange succeeds only while First_code is still -1, so the first code stays. If 5 comes
   before 0, First_code is 5 and Other_codes 1; Connected is set all the same, and main then fails
   on First_code. */
static void __stdcall On_error(int32_t code)
{
    if (code == 0) {
        InterlockedCompareExchange(&First_code, 0, -1);
        SetEvent(Connected);
    } else {
        InterlockedCompareExchange(&First_code, code, -1);
        InterlockedIncrement(&Other_codes);
    }
}

static void __stdcall On_receive(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    (void)timestamp;
    /* Only the first frame is kept; a later one would overwrite the values while main reads them.
       The zero timeout makes this a poll, and the manual-reset event stays set after it. */
    if (WaitForSingleObject(Looped_back, 0) == WAIT_OBJECT_0) return;
    Got_identifier = identifier;
    Got_length = length;
    /* The length is recorded as received but bounds the copy to the 8-byte buffer, so main can
       still report an odd length. */
    if (data && length > 0 && length <= 8) memcpy(Got_data, data, (size_t)length);
    /* Set last, because main reads the Got_ values as soon as its wait ends. */
    SetEvent(Looped_back);
}

static int Fail(const char* what)
{
    fprintf(stderr, "host_session: %s\n", what);
    return 1;
}

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "RAVDLL.dll";
    HMODULE library = LoadLibraryA(path);
    if (!library) return Fail("cannot load RAVDLL.dll");
    /* The members of Dll are function pointers in the order of Names. */
    FARPROC* slots = (FARPROC*)&Dll;
    for (size_t i = 0; i < sizeof Names / sizeof Names[0]; ++i) {
        slots[i] = GetProcAddress(library, Names[i]);
        if (!slots[i]) {
            fprintf(stderr, "host_session: no export named %s\n", Names[i]);
            return 1;
        }
    }
    /* Manual reset, initially unset. Both must exist before the callbacks are registered, since
       the callbacks use them. */
    Connected = CreateEventA(NULL, TRUE, FALSE, NULL);
    Looped_back = CreateEventA(NULL, TRUE, FALSE, NULL);

    /* Registered before the start, so the first notification cannot be missed. */
    Dll.Register_error_event(On_error);
    Dll.Register_resive_event(On_receive);
    if (Dll.Construct_Commdev() != 1) return Fail("Construct_Commdev failed");
    if (Dll.Get_number_connected_device() != 1) return Fail("expected one interface");
    const char* name = NULL;
    Dll.Get_name_device(&name, 0);
    if (!name || !*name) return Fail("interface 0 has no description");
    printf("interface 0: %s\n", name);

    /* Start_Commdev returns nothing; success shows only as code 0 through On_error. */
    Dll.Start_Commdev(0);
    if (WaitForSingleObject(Connected, 15000) != WAIT_OBJECT_0) return Fail("no connected notification");
    if (First_code != 0) return Fail("first code was not 0");
    printf("code 0\n");

    static const uint8_t data[3] = {0x11, 0x22, 0x33};
    /* A 1 here means the command was queued; the loopback frame is the proof that the frame went
       through. */
    if (Dll.Set_BR(500000) != 1) return Fail("Set_BR not queued");
    if (Dll.Send_CAN(0x123, data, 3) != 1) return Fail("Send_CAN not queued");
    if (WaitForSingleObject(Looped_back, 15000) != WAIT_OBJECT_0) return Fail("no loopback frame");
    printf("loopback %03X#%02X%02X%02X (%d bytes)\n", (unsigned)Got_identifier, Got_data[0], Got_data[1],
        Got_data[2], (int)Got_length);
    if (Got_identifier != 0x123 || Got_length != 3 || memcmp(Got_data, data, 3) != 0)
        return Fail("loopback frame differs from the one sent");

    Dll.Stop_Commdev();
    Dll.Stop_Commdev(); /* a second stop does nothing */
    /* Checked after both stops, so a nonzero code reported while stopping fails the run too. */
    if (Other_codes != 0) return Fail("unexpected error codes");
    printf("stopped\n");
    return 0;
}
