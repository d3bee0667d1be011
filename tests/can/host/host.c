/* A host program in C: includes only the public header, links the installed
 * library, calls every export against the simulated interface. */
#define _POSIX_C_SOURCE 200809L
#include <ravdll.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

/* Set by the callbacks while main polls them in wait_for; volatile makes each check read the
   variable anew. Nothing resets them, so a flag stays set once its event has come. */
static volatile int connected;
static volatile int looped_back;

static void RAVDLL_CALL on_error(int32_t code)
{
    if (code == RAVDLL_CONNECTED) connected = 1;
}

static void RAVDLL_CALL on_receive(
    uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    (void)timestamp;
    /* The length and the pointer are tested before the bytes are read, since a record without data
       arrives with a null pointer. */
    if (identifier == 0x123 && length == 2 && data && data[0] == 0x11 && data[1] == 0x22) looped_back = 1;
}

static int wait_for(volatile int* flag, int seconds)
{
    const struct timespec tick = {0, 10 * 1000 * 1000};
    /* Ten seconds allow up to 1000 sleeps of 10 ms. A set flag ends the wait early. */
    for (int i = 0; i < seconds * 100 && !*flag; ++i) nanosleep(&tick, NULL);
    return *flag;
}

int main(void)
{
    /* Registered before anything else so that codes from construction are reported too. */
    Register_error_event(on_error);
    Register_resive_event(on_receive);
    if (!Construct_Commdev()) return fprintf(stderr, "Construct_Commdev failed\n"), 1;
    if (Get_number_connected_device() < 1) return fprintf(stderr, "no interface\n"), 1;
    const char* name = NULL;
    Get_name_device(&name, 0);
    if (!name || !strlen(name)) return fprintf(stderr, "no name\n"), 1;
    Start_Commdev(0);
    if (!wait_for(&connected, 10)) return fprintf(stderr, "not connected\n"), 1;
    const uint8_t data[2] = {0x11, 0x22};
    /* A nonzero result means that the command was queued, not that it was carried out, so the
       loopback is awaited separately. */
    if (!Set_BR(500000) || !Select_line(1) || !Set_line_status(1) || !Send_CAN(0x123, data, 2))
        return fprintf(stderr, "a command was refused\n"), 1;
    if (!wait_for(&looped_back, 10)) return fprintf(stderr, "no loopback\n"), 1;
    Stop_Commdev();
    printf("host program: %s connected, frame looped back\n", name);
    return 0;
}
