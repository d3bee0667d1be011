/* The python-can interface's receive hand-over: one per bus, the context of
 * its RAVDLL link's callbacks. The link's thread gathers received frames
 * (and, when asked, the bus's own frames at their confirmation) here,
 * without Python's interpreter lock, and the bus takes them in batches. A
 * descriptor becomes readable when frames wait, so the reader sleeps in
 * poll() and wakes once per batch. While frames stream in, the reader may
 * turn that off and take what came at its own pace: the link thread then
 * wakes nobody, but for a timer that tells when a burst of frames has ended,
 * so that its last frames need not wait for the reader's next look. */
#ifndef RAVIK_CAN_RECEIVE_H
#define RAVIK_CAN_RECEIVE_H

#include "ravdll.h"

#include <stdint.h>

#define RAVIK_RECEIVE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* flags of a handed-over frame */
#define RAVIK_RECEIVED_OWN 0x1u /* the bus's own frame, at its confirmation */

/* A frame as handed over (32 bytes, python/ravik_can/_library.py reads it). */
typedef struct {
    double host_time;    /* seconds since the epoch: arrival, or the own frame's confirmation */
    uint32_t identifier; /* as RAVDLL gives it: flags RAVDLL_ID_EXTENDED, RAVDLL_ID_REMOTE */
    uint32_t timestamp;  /* the interface's clock in milliseconds (0 for an own frame) */
    int32_t length;      /* 0-8 */
    uint8_t data[8];     /* the first `length` bytes are the data */
    uint32_t flags;      /* RAVIK_RECEIVED_OWN */
} Ravik_received;

typedef struct Ravik_hand_over Ravik_hand_over;

/* A new hand-over; own_frames: confirmed frames are handed over as the bus's
 * own (else none of the bus's own frames is, whatever the interface returns).
 * Null when its descriptors cannot be made (the bus then takes frames
 * through Python). */
RAVIK_RECEIVE_API Ravik_hand_over* Ravik_receive_open(int32_t own_frames);

/* Frees it; only once its link is closed and no thread uses it. */
RAVIK_RECEIVE_API void Ravik_receive_close(Ravik_hand_over* hand_over);

/* The link's callbacks, the hand-over as their context: put them into the
 * Ravdll_callbacks given to Ravdll_open_link. */
RAVIK_RECEIVE_API void RAVDLL_CALL Ravik_receive_received(void* context, const Ravdll_frame* frame);
RAVIK_RECEIVE_API void RAVDLL_CALL Ravik_receive_confirmed(void* context, const Ravdll_frame* frame);

/* The descriptor to wait on (an epoll set: poll() it, never read it):
 * readable while frames wait (unless turned off by Ravik_receive_wake_on_frames;
 * then once their burst has ended, see Ravik_receive_burst_gap) or once
 * interrupted. */
RAVIK_RECEIVE_API int32_t Ravik_receive_descriptor(Ravik_hand_over* hand_over);

/* Moves up to `capacity` waiting frames, oldest first, into `out`; never waits.
 * Returns how many. */
RAVIK_RECEIVE_API int32_t Ravik_receive_take(Ravik_hand_over* hand_over, Ravik_received* out, int32_t capacity);

/* 1 (the default): waiting frames make the descriptor readable, at once if
 * some wait already. 0: they do not, and the link thread delivers without a
 * wake-up; an interruption still does. */
RAVIK_RECEIVE_API void Ravik_receive_wake_on_frames(Ravik_hand_over* hand_over, int32_t on);

/* While waiting frames do not make the descriptor readable: it becomes
 * readable once no frame has come for between one and one and a half times
 * this many microseconds (the burst has ended), until a take empties the
 * hand-over. 0 (the default): only the reader's own look takes them. */
RAVIK_RECEIVE_API void Ravik_receive_burst_gap(Ravik_hand_over* hand_over, int32_t microseconds);

/* Makes the descriptor readable for good: wakes a waiting reader (the link
 * was lost, the bus shut down). Frames still wait to be taken. */
RAVIK_RECEIVE_API void Ravik_receive_interrupt(Ravik_hand_over* hand_over);

#ifdef __cplusplus
}
#endif

#endif
