// Flashing one interface, start to end: the start delay while the device
// settles after its lines changed (the device watched, so that an unplug or
// a cancel ends it at once), then the transfer on its worker with a ticker.
// The one way every program flashes: ravik-flash (one call per interface,
// on threads of its own), the loader window (a Flash_job viewed from its
// timer) and other programs.
//
// Errors: nothing is thrown; the ending says how the flash ended.
#pragma once

#include "device_access.h"
#include "hex_reader.h"
#include "transfer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace ravik::loader {

enum class Flash_result : uint8_t {
    done,         // every block acknowledged; lines cleared, device closed
    no_answer,    // the bootloader did not answer (the greeting or a block) after all repeats
    disconnected, // the device went away (unplugged, its port hung up)
    interrupted,  // cancelled; lines cleared, device closed
};

struct Flash_progress {
    int32_t blocks;                    // written so far, of Block_count
    bool started;                      // the start delay is over: the transfer runs
    std::chrono::milliseconds elapsed; // since the flash began, the start delay included
};

struct Flash_ending {
    Flash_result result;
    int32_t blocks; // written when it ended
};

struct Flash_settings {
    std::chrono::milliseconds start_delay {1000}; // from the open (lines cleared) to the greeting
    std::chrono::microseconds tick_period {5000}; // the ticker's shortest step
    // Ticks per step, given the progress before it (empty: the milliseconds that passed).
    std::function<int(const Transfer_progress&)> ticks_per_period;
    // On the flashing thread: at the transfer's start and whenever the
    // block count changed since the last call. Keep it short.
    std::function<void(const Flash_progress&)> on_progress;
};

// Flashes `image` into `device`, opened in Loader_flavour (lines cleared),
// on the caller's thread; returns once the device is closed. A cancel, at
// any moment, ends it interrupted.
Flash_ending Flash_interface(std::unique_ptr<ravik::device_access::Device> device, const Flash_image& image,
    const Flash_settings& settings, Flash_cancel* cancel = nullptr);

// Flash_interface on a thread of its own, for a program with an event loop
// that looks at it from its timer.
class Flash_job {
public:
    Flash_job(std::unique_ptr<ravik::device_access::Device> device, const Flash_image& image,
        Flash_settings settings = {});
    // A flash still running is interrupted; the thread is joined.
    ~Flash_job();
    Flash_job(const Flash_job&) = delete;
    Flash_job& operator=(const Flash_job&) = delete;

    void Cancel() { cancel_.Cancel(); }

    struct View {
        bool started;         // the transfer runs (or ran)
        int32_t next_address; // the progress: blocks written × Block_size
        bool ended;
        Flash_ending ending; // when ended
    };
    View Look() const;

private:
    Flash_cancel cancel_;
    std::atomic<bool> started_ {false};
    std::atomic<int32_t> blocks_ {0};
    std::atomic<bool> ended_ {false};
    Flash_ending ending_ {Flash_result::interrupted, 0}; // written before ended_ is set
    std::thread thread_;
};

} // namespace ravik::loader
