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

/* ---- Links as handles ----
 *
 * Beside the eleven exports above, which drive one link per process, a host
 * may open any number of links at once, one per interface, each with its own
 * thread, command queue and callbacks. Every call returns a status
 * (RAVDLL_STATUS_*); none of them reports through the error callback above.
 *
 *   Ravdll_list_interfaces(&count);          lists the attached interfaces afresh
 *   Ravdll_get_interface(i, &info);          description, serial number, location
 *   Ravdll_open_link("serial:A1", &callbacks, context, &link, message, sizeof message);
 *   ... the connected event (RAVDLL_CONNECTED) ...
 *   Ravdll_set_bit_rate(link, 500000);
 *   Ravdll_send_frame(link, 0x123, data, 2, &sequence);
 *   ... confirmed(context, frame) once per frame, in send order ...
 *   Ravdll_close_link(link);
 *
 * Selectors: "index:N" or a bare N, the Nth interface of the listing;
 * "serial:S", the interface whose serial number is S; anything else, the
 * interface with that description. A selector that matches none, or more
 * than one, is refused (RAVDLL_STATUS_NO_MATCH, RAVDLL_STATUS_AMBIGUOUS),
 * with a message naming the interfaces listed.
 *
 * Handles: a link's handle stays valid until Ravdll_close_link; afterwards,
 * and for any value that was never a handle, every call returns
 * RAVDLL_STATUS_BAD_HANDLE. Handles are not reused. An interface is
 * exclusive: a second open of it (through a handle or Start_Commdev) is
 * refused while a link has it.
 *
 * Confirmations: the confirmed callback fires once for each frame sent,
 * in send order, when the interface's firmware acknowledged it. That means
 * the firmware accepted the frame for sending; it is no proof that the frame
 * was acknowledged on the CAN bus. Frames still queued when the link stops or
 * is closed are never confirmed.
 *
 * Own frames: an interface that returns each frame it sent (as received
 * frames) has those returns delivered to the received callback with
 * RAVDLL_FRAME_OWN set and the send's sequence number, so that a host can
 * tell its own frames from other nodes'. The library matches a return to the
 * frames it sent in the last half second by identifier and data.
 *
 * Threads: the calls may be made from any thread. The callbacks run on the
 * link's own thread, one at a time; a callback may call any of these
 * functions, for its own link or another. Closing a link from inside its own
 * callback is allowed: the link stops, and no callback of it runs after the
 * calling one returns. From a host thread Ravdll_close_link returns after the
 * link's thread has ended: no callback of the link runs afterwards, and the
 * context may be freed. From another link's callback it stops the link
 * without waiting for its thread (so that two links' callbacks closing each
 * other cannot wait for each other); a callback of it already in progress may
 * then still be finishing. A callback that blocks holds up its link. */

/* A link's handle; 0 is never one. */
typedef uintptr_t Ravdll_link;

/* Results of the handle calls. */
enum {
    RAVDLL_STATUS_OK = 0,
    RAVDLL_STATUS_BAD_HANDLE = 1,   /* not the handle of an open link (closed, or never one) */
    RAVDLL_STATUS_BAD_ARGUMENT = 2, /* a null pointer or a value out of range */
    RAVDLL_STATUS_NO_DRIVER = 3,    /* the D2XX driver library cannot be loaded */
    RAVDLL_STATUS_LIST_FAILED = 4,  /* the driver's listing of the interfaces failed */
    RAVDLL_STATUS_NO_MATCH = 5,     /* the selector or index matches no interface listed */
    RAVDLL_STATUS_AMBIGUOUS = 6,    /* the selector matches more than one interface */
    RAVDLL_STATUS_IN_USE = 7,       /* another link of this process has the interface */
    RAVDLL_STATUS_OPEN_FAILED = 8,  /* opening or configuring the interface failed */
    RAVDLL_STATUS_QUEUE_FULL = 9,   /* the command queue has no room; the command was not queued */
    RAVDLL_STATUS_TOO_LONG = 10,    /* more than 8 data bytes; the command was not queued */
    RAVDLL_STATUS_STOPPED = 11,     /* the link has stopped (event 5 or 10); only close is left */
    RAVDLL_STATUS_TIMEOUT = 12,     /* Ravdll_wait_sent: not every frame was confirmed in time */
    RAVDLL_STATUS_IN_CALLBACK = 13, /* Ravdll_wait_sent on a link's thread, which would wait for itself */
    RAVDLL_STATUS_NO_RESOURCES = 14 /* the link's thread cannot be started */
};

/* One attached interface, as the driver lists it. */
typedef struct Ravdll_interface {
    char description[64]; /* NUL-terminated */
    char serial[16];      /* NUL-terminated; empty when the driver has none */
    uint32_t location;    /* the driver's location id; 0 when it has none */
    int32_t index;        /* its place in the listing, as "index:N" selects it */
} Ravdll_interface;

/* flags of a received frame */
#define RAVDLL_FRAME_OWN 0x1u /* this link's own sent frame, returned by the interface */

/* A CAN frame handed to a callback; valid only during the call. */
typedef struct Ravdll_frame {
    uint32_t identifier;  /* as in the receive callback: RAVDLL_ID_* flags */
    int32_t length;       /* 0-8; a remote frame's DLC */
    uint8_t data[8];      /* the first `length` bytes (zeros for a remote frame) */
    uint32_t timestamp;   /* received: the interface's clock in milliseconds; confirmed: 0 */
    uint32_t flags;       /* received: RAVDLL_FRAME_OWN; confirmed: 0 */
    uint32_t sequence;    /* confirmed and own frames: the send's number (Ravdll_send_frame); else 0 */
    uint32_t reserved;    /* 0 */
    int64_t host_time_us; /* when the library took it: microseconds since 1970-01-01 UTC */
} Ravdll_frame;

/* The host's callbacks for one link, each optional (null: not called). The
 * context given to Ravdll_open_link is passed back on every call.
 * event: RAVDLL_CONNECTED (0) when the interface answered with the expected
 * firmware; RAVDLL_NO_ANSWER (5) when it stopped answering or went away and
 * RAVDLL_WRONG_FIRMWARE (10) when it has the wrong firmware, each of which
 * stops the link. */
typedef struct Ravdll_callbacks {
    void(RAVDLL_CALL* received)(void* context, const Ravdll_frame* frame);
    void(RAVDLL_CALL* confirmed)(void* context, const Ravdll_frame* frame);
    void(RAVDLL_CALL* event)(void* context, int32_t code);
} Ravdll_callbacks;

/* Lists the attached interfaces afresh; *count gets their number (0 is not
 * a failure). Ravdll_get_interface and the selectors use this listing. */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_list_interfaces(int32_t* count);
/* Interface `index` of the last listing. */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_get_interface(int32_t index, Ravdll_interface* info);
/* Lists afresh and chooses one interface by selector (see above): *index
 * gets its place. On a refusal `message` (if not null, `size` bytes) gets a
 * NUL-terminated reason that names the interfaces listed. */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_choose_interface(
    const char* selector, int32_t* index, char* message, int32_t size);
/* Lists afresh, chooses the interface by selector, opens it with its lines
 * set and starts its link: the connect command goes out about 2 s later and
 * the connected event follows the interface's answer. *link gets the handle.
 * callbacks is copied; it may be null. On a failure `message` (as above)
 * says why. */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_open_link(const char* selector, const Ravdll_callbacks* callbacks,
    void* context, Ravdll_link* link, char* message, int32_t size);
/* Stops the link (frames still queued are dropped), clears the lines and
 * closes the interface; the handle is invalid afterwards. */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_close_link(Ravdll_link link);
/* Queues a CAN frame, as Send_CAN does. *sequence (if not null) gets the
 * frame's number on this link, 1 for the first: its confirmation and its
 * return carry it. */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_send_frame(
    Ravdll_link link, uint32_t identifier, const uint8_t* data, int32_t length, uint32_t* sequence);
/* Queues the CAN bit rate in bit/s (the nearest the interface can do). */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_set_bit_rate(Ravdll_link link, int32_t rate);
/* Queues the line selection (low byte used). */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_select_line(Ravdll_link link, uint32_t line);
/* Queues the line status (low byte used). */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_set_line_status(Ravdll_link link, uint32_t status);
/* Waits until every frame queued on the link before this call is confirmed,
 * its confirmed callback returned included (RAVDLL_STATUS_OK), the link stops (RAVDLL_STATUS_STOPPED) or timeout_ms
 * pass (RAVDLL_STATUS_TIMEOUT; a negative timeout waits without end). */
RAVDLL_API int32_t RAVDLL_CALL Ravdll_wait_sent(Ravdll_link link, int32_t timeout_ms);
/* What a status means, in words ("the selector matches no interface"). */
RAVDLL_API const char* RAVDLL_CALL Ravdll_status_text(int32_t status);

#ifdef __cplusplus
}
#endif

#endif
