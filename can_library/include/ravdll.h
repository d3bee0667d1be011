/* RAVDLL: the RAVIK USB CAN interface as a CAN adapter for host programs.
 *
 * Call order: Construct_Commdev; register the callbacks (at any time);
 * Get_number_connected_device / Get_name_device to choose an interface;
 * Start_Commdev(index); wait for the connected notification (code 0);
 * Set_BR, Select_line, Set_line_status, Send_CAN as needed; Stop_Commdev.
 *
 * Threads. Every export may be called from any thread:
 * - Construct_Commdev, Start_Commdev and Stop_Commdev called on host threads
 *   are serialised with one another by the library's control lock (on a
 *   link's thread, see Callbacks below). Construct_Commdev while a link
 *   runs is refused with code 9. Stop_Commdev from a host thread returns
 *   after the running link's thread has ended (a callback in progress
 *   included) and the device is closed.
 * - Send_CAN, Select_line, Set_line_status and Set_BR take only the command
 *   queue's producer lock: any number of threads may call them at once, the
 *   link running or not. Commands of one thread go out in their call order;
 *   commands queued while no link runs are dropped by the next
 *   Start_Commdev or Construct_Commdev.
 * - Register_resive_event and Register_error_event store the address at
 *   once and do not wait for a callback in progress. The receive callback is
 *   taken once per received link frame, the error callback at each report:
 *   a replaced callback may still be running, and a replaced receive
 *   callback still gets the rest of the frame in hand. Once Stop_Commdev
 *   has returned on a host thread, the stopped link calls neither.
 * - Get_number_connected_device and Get_name_device read tables that are
 *   never released; the names stay valid for the life of the process.
 *
 * Callbacks. The receive callback and codes 0, 5 and 10 run on the link's
 * thread, one thread per started link; every other code runs on the thread
 * whose call found it, before that call returns and outside the library's
 * locks. A callback may call any export. On a link's thread: Stop_Commdev
 * stops the link without waiting (the thread ends once the callback
 * returns), and a later Start_Commdev starts a new link on a new thread,
 * whose callbacks may then overlap the rest of the calling one; nothing
 * waits for that older thread. Start_Commdev and Construct_Commdev
 * do not wait for the control lock there, and are refused with code 9 while
 * a host thread holds it (for instance while it stops the link). A callback
 * that blocks holds up the link, and one that waits for a host thread inside
 * Stop_Commdev never returns. */
#ifndef RAVDLL_H
#define RAVDLL_H

#include <stdint.h>

#if defined(_WIN32)
#define RAVDLL_CALL __stdcall
#if defined(RAVDLL_BUILDING)
#define RAVDLL_API __declspec(dllexport)
#else
#define RAVDLL_API
#endif
#else
#define RAVDLL_CALL
#define RAVDLL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Truth values are one byte: 1 true, 0 false. */
typedef uint8_t ravdll_bool;

/* The identifier value of a CAN frame, received or sent: the identifier in
 * bits 28-0 (extended) or 10-0 (standard), with these flags. */
#define RAVDLL_ID_EXTENDED 0x80000000u      /* extended (29-bit) identifier */
#define RAVDLL_ID_REMOTE 0x40000000u        /* remote frame: no data */
#define RAVDLL_ID_EXTENDED_MASK 0x1FFFFFFFu /* the identifier bits of an extended frame */
#define RAVDLL_ID_STANDARD_MASK 0x7FFu      /* the identifier bits of a standard frame */

/* A received CAN frame. identifier: see RAVDLL_ID_EXTENDED above. data is
 * null when length is 0 and is valid only during the call. timestamp is the
 * interface's clock in milliseconds. */
typedef void(RAVDLL_CALL* Ravdll_receive_callback)(
    uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp);
/* A notification or error, one of the codes below. */
typedef void(RAVDLL_CALL* Ravdll_error_callback)(int32_t code);

enum {
    RAVDLL_CONNECTED = 0,       /* the interface answered with the expected firmware */
    RAVDLL_NOT_CONSTRUCTED = 1, /* Construct_Commdev has not succeeded yet */
    RAVDLL_NO_DRIVER = 2,       /* the D2XX driver library cannot be loaded */
    RAVDLL_NO_DEVICE = 3,       /* the driver lists no interface */
    RAVDLL_OPEN_FAILED = 4,     /* opening or configuring the interface failed */
    RAVDLL_NO_ANSWER = 5,       /* the interface stopped answering; the link is stopped */
    RAVDLL_QUEUE_FULL = 6,      /* the command queue has no room; command dropped */
    RAVDLL_TOO_LONG = 7,        /* the command's payload is too long; command dropped */
    RAVDLL_ALREADY_RUNNING = 9, /* the link is already running */
    RAVDLL_WRONG_FIRMWARE = 10  /* the interface has the wrong firmware version; stopped */
};

RAVDLL_API ravdll_bool RAVDLL_CALL Construct_Commdev(void);
RAVDLL_API void RAVDLL_CALL Register_resive_event(Ravdll_receive_callback callback);
RAVDLL_API void RAVDLL_CALL Register_error_event(Ravdll_error_callback callback);
RAVDLL_API int32_t RAVDLL_CALL Get_number_connected_device(void);
/* Stores the description of interface `index` in *name, or null when out of range. */
RAVDLL_API void RAVDLL_CALL Get_name_device(const char** name, int32_t index);
RAVDLL_API void RAVDLL_CALL Start_Commdev(int32_t index);
RAVDLL_API void RAVDLL_CALL Stop_Commdev(void);
/* Queues a CAN frame: identifier as in the receive callback, 0-8 data bytes.
 * data may be null when length is 0, and for a remote frame, whose length
 * is its DLC and whose bytes are not sent on CAN. */
RAVDLL_API ravdll_bool RAVDLL_CALL Send_CAN(uint32_t identifier, const uint8_t* data, int32_t length);
RAVDLL_API ravdll_bool RAVDLL_CALL Select_line(uint32_t line);
RAVDLL_API ravdll_bool RAVDLL_CALL Set_line_status(uint32_t status);
/* Queues the CAN bit rate in bit/s. */
RAVDLL_API ravdll_bool RAVDLL_CALL Set_BR(int32_t rate);

#ifdef __cplusplus
}
#endif

#endif
