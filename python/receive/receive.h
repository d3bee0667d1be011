/* The python-can interface's receive hand-over: RAVDLL's receive callback
 * gathers frames here, without Python's interpreter lock, and the bus takes
 * them in batches. A descriptor becomes readable when frames wait, so the
 * reader sleeps in poll() and wakes once per batch. While frames stream in,
 * the reader may turn that off and take what came at its own pace: the link
 * thread then wakes nobody, but for a timer that tells when a burst of
 * frames has ended, so that its last frames need not wait for the reader's
 * next look.
 *
 * One state per process, as RAVDLL drives one link per process. */
#ifndef RAVIK_CAN_RECEIVE_H
#define RAVIK_CAN_RECEIVE_H

#include "ravdll.h"

#include <stdint.h>

#define RAVIK_RECEIVE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* A received frame as handed over (32 bytes, python/ravik_can/_library.py reads it). */
typedef struct {
    double host_time;    /* seconds since the epoch when the frame arrived, as time.time() */
    uint32_t identifier; /* as RAVDLL gives it: flags RAVDLL_ID_EXTENDED, RAVDLL_ID_REMOTE */
    uint32_t timestamp;  /* the interface's clock in milliseconds */
    int32_t length;      /* 0-8 */
    uint8_t data[8];     /* the first `length` bytes are the data */
    uint32_t reserved;
} Ravik_received;

/* RAVDLL's receive callback: register it with Register_resive_event. */
RAVIK_RECEIVE_API void RAVDLL_CALL Ravik_receive_frame(
    uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp);

/* The descriptor to wait on (an epoll set: poll() it, never read it):
 * readable while frames wait (unless turned off by Ravik_receive_wake_on_frames;
 * then once their burst has ended, see Ravik_receive_burst_gap) or once
 * interrupted. -1 when it cannot be made (the bus then takes frames through
 * Python). */
RAVIK_RECEIVE_API int32_t Ravik_receive_descriptor(void);

/* Moves up to `capacity` waiting frames, oldest first, into `out`; never waits.
 * Returns how many. */
RAVIK_RECEIVE_API int32_t Ravik_receive_take(Ravik_received* out, int32_t capacity);

/* 1 (the default, and after a reset): waiting frames make the descriptor
 * readable, at once if some wait already. 0: they do not, and the link
 * thread delivers without a wake-up; an interruption still does. */
RAVIK_RECEIVE_API void Ravik_receive_wake_on_frames(int32_t on);

/* While waiting frames do not make the descriptor readable: it becomes
 * readable once no frame has come for between one and one and a half times
 * this many microseconds (the burst has ended), until a take empties the
 * hand-over.
 * 0 (the default, and after a reset): only the reader's own look takes them. */
RAVIK_RECEIVE_API void Ravik_receive_burst_gap(int32_t microseconds);

/* Makes the descriptor readable until the next reset: wakes a waiting reader
 * (the link was lost, the bus shut down). Frames still wait to be taken. */
RAVIK_RECEIVE_API void Ravik_receive_interrupt(void);

/* Drops every waiting frame, the interruption and the burst gap, and waiting
 * frames make the descriptor readable again: a new link starts. */
RAVIK_RECEIVE_API void Ravik_receive_reset(void);

#ifdef __cplusplus
}
#endif

#endif
