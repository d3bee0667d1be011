// Bootloader transfer: greets the resident bootloader on a device and streams
// a flash image to it in 64-byte blocks, on a worker thread.
//
// A Transfer is one attempt: made (it begins at once), ticked by its owner's
// 1 ms timer, viewed for progress and its ending, and destroyed. It owns a
// copy of the image, the device and the worker; destroying one that is still
// running stops it.
//
// Errors: nothing here returns a failure. A transfer ends done, with no
// answer, or disconnected, as its view tells; of the driver's statuses only
// those that say the device is gone are acted on.
#pragma once

#include "device_access.h"
#include "hex_reader.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ravik::loader {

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
// A whole flash on the wire: the greeting, its reply, every block and its acknowledgement.
constexpr int32_t Flash_wire_bytes = 1 + 2 + Block_count * Block_frame_size + Block_count;
// Seconds `bytes` take on the serial link (8N1: 10 bits a byte).
constexpr double Wire_seconds(int32_t bytes) { return bytes * 10.0 / ravik::device_access::Link_baud; }
// GOTO 0x7F40, the bootloader's entry, as the image's first instruction.
constexpr uint8_t Bootloader_jump[4] = {0xA0, 0xEF, 0x3F, 0xF0};

// Puts the bootloader jump into image bytes 0 to 3.
void Insert_bootloader_jump(Flash_image& image);

enum class Transfer_phase : uint8_t {
    greeting,     // waiting for 'C', 'K'
    blocks,       // waiting for a block's 'K'
    ending,       // clearing the lines and closing the device; an ending follows (or a stop)
    done,         // the last block was acknowledged; the device is closed
    no_answer,    // a frame stayed unacknowledged after all repeats; the device is closed
    disconnected, // a driver call said the device is gone (unplugged, port hung up); it is closed
    interrupted,  // stopped by its owner (Interrupt); the lines are cleared, the device is closed
};

// A snapshot of a transfer, for progress and tests.
struct Transfer_progress {
    Transfer_phase phase;
    int32_t next_address; // the next block to send; stays 0 until the greeting is answered
    int32_t retries_left; // repeats left for the frame in flight
    int32_t countdown;    // ticks before the frame in flight is repeated
    bool Running() const { return phase == Transfer_phase::greeting || phase == Transfer_phase::blocks; }
    bool Ended() const
    {
        return phase == Transfer_phase::done || phase == Transfer_phase::no_answer ||
            phase == Transfer_phase::disconnected || phase == Transfer_phase::interrupted;
    }
};

class Transfer {
public:
    // Begins a transfer of a copy of `image` on `device`, opened in
    // Loader_flavour (lines cleared): purges it, writes the greeting, starts
    // the worker, then sets the lines, closing and reopening the device
    // under the running worker.
    Transfer(std::unique_ptr<ravik::device_access::Device> device, const Flash_image& image);
    // A transfer still running is stopped (lines cleared, device closed,
    // no ending); the worker is joined.
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Ticks of the owner's 1 ms timer: the countdown goes down while above 0.
    void Tick(int ticks = 1);
    // The ticks of an owner's step that began at `step_began`: a frame
    // written since counts only the whole milliseconds since its write.
    void Tick_step(std::chrono::steady_clock::time_point step_began, int ticks);
    // Returns at `until` (rounded up to the timer granularity), or earlier
    // once the transfer has ended or Wake_waiter was called.
    void Wait_for_end(std::chrono::steady_clock::time_point until);
    // Ends a Wait_for_end under way, or the next one; any thread.
    void Wake_waiter();
    // On the owner's thread: a running transfer stops as at its destruction,
    // lines cleared and device closed, and ends interrupted. One that had
    // ended keeps its ending.
    void Interrupt();
    Transfer_progress View() const;

    struct State; // shared with the worker

private:
    std::unique_ptr<State> state_;
};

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

// A request to stop a flash, from any thread. The flash that watches it
// registers how to wake its wait (On_cancel).
class Flash_cancel {
public:
    void Cancel();
    bool Cancelled() const { return requested_.load(); }
    // Called at a cancel, at once if one came already; an empty one clears
    // it, after a call under way has returned.
    void On_cancel(std::function<void()> wake);

private:
    std::atomic<bool> requested_ {false};
    std::mutex lock_;
    std::function<void()> wake_;
};

// Drives a transfer without a window: a ticker thread of its own (the
// caller's), from the start to the joined worker. Counting real time, it
// steps when the frame in flight could run out (at least a period, at most
// 50 ms apart) and at the ending.
struct Transfer_driver {
    std::chrono::microseconds tick_period {5000}; // the shortest step: the greeting's 5 ms
    // Ticks per step, given the progress before it (empty: the milliseconds that passed).
    std::function<int(const Transfer_progress&)> ticks_per_period;
    std::function<void(int32_t next_address)> on_step; // after each step that did not end it

    struct Ending {
        bool done;            // false: no answer, disconnected or interrupted
        int32_t next_address; // where it ended
        bool disconnected;    // not done because the device is gone (unplugged)
        bool interrupted = false; // not done because `cancel` asked it to stop
    };
    // Runs a whole transfer of `image` on `device` (opened as for a
    // Transfer); a cancel interrupts it.
    Ending Run(std::unique_ptr<ravik::device_access::Device> device, const Flash_image& image,
        Flash_cancel* cancel = nullptr) const;
};

} // namespace ravik::loader
