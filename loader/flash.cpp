#include "flash.h"

#include "timed_wait.h"

#include <system_error>

namespace ravik::loader {

using namespace ravik::device_access;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A driver without event notification is looked at this often during the start delay.
constexpr auto Delay_poll = 20ms;

std::chrono::milliseconds Since(Clock::time_point began)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

// The start delay, watching the device: false when it went away or a cancel
// came, with the ending in `ending` (the device then closed).
bool Start_delay(Device& device, Clock::time_point until, Flash_cancel* cancel, Flash_ending& ending)
{
    struct Watch {
        Flash_cancel* cancel;
        ~Watch()
        {
            if (cancel) cancel->On_cancel({});
        }
    } watch {cancel};
    if (cancel) cancel->On_cancel([&device] { Device_wake(device); });
    for (;;) {
        if (cancel && cancel->Cancelled()) {
            ending = {Flash_result::interrupted, 0};
            break;
        }
        uint32_t available = 0;
        if (Device_gone(Device_queue_status(device, &available))) {
            ending = {Flash_result::disconnected, 0};
            break;
        }
        if (Clock::now() >= until) return true;
        Device_wait(device, until, Delay_poll);
    }
    // Opened with the lines cleared, and never set since.
    Device_close(device);
    return false;
}

} // namespace

Flash_ending Flash_interface(std::unique_ptr<Device> device, const Flash_image& image,
    const Flash_settings& settings, Flash_cancel* cancel)
{
    const auto began = Clock::now();
    Flash_ending ending {Flash_result::interrupted, 0};
    if (!Start_delay(*device, began + settings.start_delay, cancel, ending)) return ending;

    int32_t shown = -1;
    auto show = [&](int32_t next_address) {
        const int32_t blocks = next_address / Block_size;
        if (blocks == shown || !settings.on_progress) return;
        shown = blocks;
        settings.on_progress({blocks, true, Since(began)});
    };
    show(0);
    Transfer_driver driver;
    driver.tick_period = settings.tick_period;
    driver.ticks_per_period = settings.ticks_per_period;
    driver.on_step = show;
    const Transfer_driver::Ending end = driver.Run(std::move(device), image, cancel);
    show(end.next_address);
    const Flash_result result = end.done ? Flash_result::done
        : end.interrupted                ? Flash_result::interrupted
        : end.disconnected               ? Flash_result::disconnected
                                         : Flash_result::no_answer;
    return {result, end.next_address / Block_size};
}

Flash_job::Flash_job(std::unique_ptr<Device> device, const Flash_image& image, Flash_settings settings)
{
    auto forward = std::move(settings.on_progress);
    settings.on_progress = [this, forward](const Flash_progress& progress) {
        blocks_ = progress.blocks;
        started_ = progress.started;
        if (forward) forward(progress);
    };
    try {
        // The thread owns the device and a copy of the image.
        thread_ = std::thread([this, settings = std::move(settings), image, opened = std::move(device)]() mutable {
            ending_ = Flash_interface(std::move(opened), image, settings, &cancel_);
            ended_ = true;
        });
    } catch (const std::system_error&) {
        ending_ = {Flash_result::no_answer, 0}; // no thread: nothing would ever answer; the device closes with it
        ended_ = true;
    }
}

Flash_job::~Flash_job()
{
    cancel_.Cancel();
    if (thread_.joinable()) thread_.join();
}

Flash_job::View Flash_job::Look() const
{
    // The ending first: once it shows, the rest is final.
    const bool ended = ended_.load();
    return {started_.load(), blocks_.load() * Block_size, ended, ended ? ending_ : Flash_ending {}};
}

} // namespace ravik::loader
