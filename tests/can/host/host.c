/* A host program in C: includes only the public header, links the installed
 * library, calls every export against the simulated interface: the flat
 * ones, then the same interface through a link handle. */
#define _POSIX_C_SOURCE 200809L
#include <ravdll.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

/* Both halves of the program work the same way: the library's callbacks only set flags, and the
   main flow issues a command and then polls the matching flag through wait_for. main runs the flat
   exports first, stops that link, and then returns the result of handle_session, so the exit
   status is 0 only if both passes succeed. Each failed check prints a reason to stderr and ends
   the run with 1. */
static volatile int connected;
static volatile int looped_back;

static void RAVDLL_CALL on_error(int32_t code)
{
    /* Other codes are dropped here, so a failed start shows up in main as wait_for running out. */
    if (code == RAVDLL_CONNECTED) connected = 1;
}

static void RAVDLL_CALL on_receive(
    uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    (void)timestamp;
    /* Matches the frame main sends. The length and null tests come before the bytes are read, so
       an empty frame is never dereferenced. */
    if (identifier == 0x123 && length == 2 && data && data[0] == 0x11 && data[1] == 0x22) looped_back = 1;
}

static int wait_for(volatile int* flag, int seconds)
{
    /* One tick is 10 ms, so 100 polls make a second: a wait of 10 gives up after 1000 polls. The
       flag is read once more on return, so a change during the last sleep still counts. */
    const struct timespec tick = {0, 10 * 1000 * 1000};
    for (int i = 0; i < seconds * 100 && !*flag; ++i) nanosleep(&tick, NULL);
    return *flag;
}

/* What one link's callbacks saw, through the context pointer. */
struct link_seen {
    volatile int connected;
    volatile int confirmed;
    volatile int own_returned;
};

static void RAVDLL_CALL on_link_event(void* context, int32_t code)
{
    if (code == RAVDLL_CONNECTED) ((struct link_seen*)context)->connected = 1;
}

static void RAVDLL_CALL on_confirmed(void* context, const Ravdll_frame* frame)
{
    if (frame->identifier == 0x321 && frame->sequence == 1) ((struct link_seen*)context)->confirmed = 1;
}

static void RAVDLL_CALL on_received(void* context, const Ravdll_frame* frame)
{
    /* The flag test matters: the identifier alone would also accept such a frame from another
       sender. */
    if (frame->identifier == 0x321 && (frame->flags & RAVDLL_FRAME_OWN))
        ((struct link_seen*)context)->own_returned = 1;
}

/* The same interface through a link handle: listing with identity, open by
 * serial number, a frame confirmed and returned as the link's own. */
static int handle_session(void)
{
    int32_t count = 0;
    Ravdll_interface info;
    if (Ravdll_list_interfaces(&count) != RAVDLL_STATUS_OK || count < 1)
        return fprintf(stderr, "no interface listed\n"), 1;
    if (Ravdll_get_interface(0, &info) != RAVDLL_STATUS_OK || !strlen(info.serial))
        return fprintf(stderr, "no serial number\n"), 1;
    char selector[32] = "serial:";
    /* The prefix takes 7 of the 32 bytes, so at most 24 characters of the serial number are
       appended, leaving room for the terminator. */
    strncat(selector, info.serial, sizeof selector - strlen(selector) - 1);
    struct link_seen seen = {0, 0, 0};
    const Ravdll_callbacks callbacks = {on_received, on_confirmed, on_link_event};
    Ravdll_link link = 0;
    char message[256];
    if (Ravdll_open_link(selector, &callbacks, &seen, &link, message, sizeof message) != RAVDLL_STATUS_OK)
        return fprintf(stderr, "open: %s\n", message), 1;
    if (!wait_for(&seen.connected, 10)) return fprintf(stderr, "link not connected\n"), 1;
    const uint8_t data[1] = {0x44};
    uint32_t sequence = 0;
    /* The expected sequence of 1 means the bit rate command before it uses up no number. */
    if (Ravdll_set_bit_rate(link, 250000) != RAVDLL_STATUS_OK ||
        Ravdll_send_frame(link, 0x321, data, 1, &sequence) != RAVDLL_STATUS_OK || sequence != 1)
        return fprintf(stderr, "a link command was refused\n"), 1;
    /* confirmed is tested without polling, so on_confirmed must have run by the time the wait
       reports success. The returned frame may come later and is polled for. */
    if (Ravdll_wait_sent(link, 10000) != RAVDLL_STATUS_OK || !seen.confirmed)
        return fprintf(stderr, "no confirmation\n"), 1;
    if (!wait_for(&seen.own_returned, 10)) return fprintf(stderr, "no own frame returned\n"), 1;
    /* The second close is deliberate: a handle already closed must be refused. */
    if (Ravdll_close_link(link) != RAVDLL_STATUS_OK || Ravdll_close_link(link) != RAVDLL_STATUS_BAD_HANDLE)
        return fprintf(stderr, "close: %s\n", Ravdll_status_text(RAVDLL_STATUS_BAD_HANDLE)), 1;
    printf("host program: link on %s confirmed its frame\n", selector);
    return 0;
}

int main(void)
{
    Register_error_event(on_error);
    Register_resive_event(on_receive);
    if (!Construct_Commdev()) return fprintf(stderr, "Construct_Commdev failed\n"), 1;
    if (Get_number_connected_device() < 1) return fprintf(stderr, "no interface\n"), 1;
    const char* name = NULL;
    Get_name_device(&name, 0);
    if (!name || !strlen(name)) return fprintf(stderr, "no name\n"), 1;
    /* Start_Commdev returns nothing; its outcome arrives through on_error. */
    Start_Commdev(0);
    if (!wait_for(&connected, 10)) return fprintf(stderr, "not connected\n"), 1;
    const uint8_t data[2] = {0x11, 0x22};
    if (!Set_BR(500000) || !Select_line(1) || !Set_line_status(1) || !Send_CAN(0x123, data, 2))
        return fprintf(stderr, "a command was refused\n"), 1;
    if (!wait_for(&looped_back, 10)) return fprintf(stderr, "no loopback\n"), 1;
    Stop_Commdev();
    printf("host program: %s connected, frame looped back\n", name);
    return handle_session();
}
