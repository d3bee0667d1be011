// Bootloader transfer: greets the resident bootloader on the transfer's device
// and streams a flash image to it in 64-byte blocks, on a worker thread.
//
// The caller's thread drives the time-outs: Transfer_step() (or
// Transfer_tick()) every millisecond, and learns the ending from it. Its shared
// state stays inside transfer.cpp; callers see it through Transfer_view().
//
// Errors: nothing here returns a failure. A transfer ends with one of two
// flags, done or no_answer, which the caller takes (reads and clears); the
// driver's write, read and purge statuses are not acted on.
#pragma once

#include "device_access/device_access.h"
#include "loader/hex_reader.h"

#include <chrono>
#include <cstdint>
#include <functional>

constexpr int32_t Block_size = 64;
constexpr uint8_t Greeting = 0xC1;
constexpr uint8_t Greeting_reply[2] = {'C', 'K'};
constexpr uint8_t Block_reply = 'K';
constexpr int32_t Greeting_retries = 100; // repeats after the first greeting
constexpr int32_t Greeting_ticks = 5;
constexpr int32_t Block_retries = 10;
constexpr int32_t Block_ticks = 1000;
constexpr int32_t Block_count = Image_window / Block_size; // 509
constexpr int32_t Block_frame_size = Block_size + 5;       // 00 addrH addrL count data checksum
// GOTO 0x7F40, the bootloader's entry, as the image's first instruction.
constexpr uint8_t Bootloader_jump[4] = {0xA0, 0xEF, 0x3F, 0xF0};

// The device transfers run on. The front end opens it in Loader_flavour
// before a transfer begins; the transfer's end closes it.
Device& Transfer_device();

// Puts the bootloader jump into image bytes 0 to 3.
void Insert_bootloader_jump(Flash_image& image);

enum class Transfer_phase {
    idle,      // none started, its ending taken, stopped from outside, or closing the device at its end
    greeting,  // waiting for 'C', 'K'
    blocks,    // waiting for a block's 'K'
    done,      // the last block was acknowledged; not yet taken
    no_answer, // a frame stayed unacknowledged after all repeats; not yet taken
};

// A snapshot of the transfer, for progress and tests.
struct Transfer_progress {
    Transfer_phase phase;
    int32_t next_address; // the next block to send; stays 0 until the greeting is answered
    int32_t retries_left; // repeats left for the frame in flight
    int32_t countdown;    // ticks before the frame in flight is repeated
    bool Running() const { return phase == Transfer_phase::greeting || phase == Transfer_phase::blocks; }
};
Transfer_progress Transfer_view();

// Begins a transfer of a copy of `image` on Transfer_device() (already
// opened). Ignored while a transfer is running; joins the previous, finished
// worker.
void Start_transfer(const Flash_image& image);
// Start_transfer, then the control lines set (closing and reopening the
// device under the running worker), as every front end begins.
void Begin_transfer(const Flash_image& image);

// One tick of the caller's 1 ms timer: decrements the countdown while above 0.
void Transfer_tick();
// Read and clear the ending flags.
bool Take_no_answer();
bool Take_done();

// What one step of the caller's timer saw.
struct Transfer_step_result {
    int32_t next_address; // read after the ticks, before the flags
    bool no_answer;       // taken
    bool done;            // taken
    bool disconnected;    // with no_answer: a driver call said the device is gone
};
// The caller's per-tick duty: `ticks` Transfer_tick()s, the progress, then
// the flags, no-answer first.
Transfer_step_result Transfer_step(int ticks = 1);

// Waits for the worker to end. A transfer still running is stopped first
// (lines cleared, device closed, neither flag set). For a clean exit.
void Transfer_join();

// The ticks a timer's step stands for: the whole milliseconds that really
// passed since the previous step (the fraction carried on), so that time-outs
// last as long at any timer rate.
class Elapsed_ticks {
public:
    Elapsed_ticks() : last_(std::chrono::steady_clock::now()) { }
    int Take();

private:
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration carry_ {};
};

// Drives a transfer without a window: a ticker thread of its own (the
// caller's), from the start to the joined worker.
struct Transfer_driver {
    std::chrono::microseconds tick_period {5000};      // one step per period: the greeting's 5 ms
    std::function<int()> ticks_per_period;             // Transfer_tick()s per step (empty: the elapsed ms)
    std::function<void(int32_t next_address)> on_step; // after each step that did not end it

    struct Ending {
        bool done;            // false: no answer
        int32_t next_address; // where it ended
        bool disconnected;    // not done because the device is gone (unplugged)
    };
    // Runs a whole transfer of `image` on Transfer_device() (already opened).
    Ending Run(const Flash_image& image) const;
};
