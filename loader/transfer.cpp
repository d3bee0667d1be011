#include "transfer.h"

#include "timed_wait.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace ravik::loader {

using namespace ravik::device_access;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The worker sleeps on the device: the driver's event for received bytes
// (or an unplug) wakes it, and so does a tick that runs the countdown out.
// A driver without event notification is polled: the worker sleeps until
// shortly before the reply is due (learnt from the previous one), then
// polls finely.
constexpr auto Longest_event_sleep = 1s;
constexpr auto Fine_poll = 50us;
constexpr auto Slow_poll = 500us;
constexpr auto Longest_sleep = 1ms;
constexpr auto Longest_prediction = 100ms;
// Windows' default timer step (15.625 ms) in ticks: the overdue ticks one
// step of it can carry.
constexpr int32_t Coarse_step_ticks = 16;
// The owner's longest step while a frame has long to go: progress is shown this often.
constexpr auto Longest_step = 50ms;

Clock::duration Wire_time(int32_t bytes)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Wire_seconds(bytes)));
}

bool Running(Transfer_phase phase)
{
    return phase == Transfer_phase::greeting || phase == Transfer_phase::blocks;
}

} // namespace

// Shared between the owner's thread and the worker. The buffers, the image,
// the device's use for the protocol and the timing belong to the worker
// once it runs; the owner ticks, views, sets the lines at the start and
// stops.
struct Transfer::State {
    std::unique_ptr<Device> device;
    Flash_image image; // what is sent

    std::atomic<Transfer_phase> phase {Transfer_phase::greeting};
    std::atomic<uint32_t> expected_reply {2}; // bytes to wait for
    std::atomic<int32_t> retry_reload {0};
    std::atomic<int32_t> retries_left {0};
    std::atomic<int32_t> countdown {0}; // ticks before the frame in flight is repeated
    // Ticks that passed after the countdown ran out (a coarse timer's step
    // is several ticks), taken off the next repeats' countdowns, so that
    // repeats keep their pace: a 16 ms step repeats the 5-tick greeting
    // three times. At most one countdown's worth, or one coarse step's.
    std::atomic<int32_t> overdue {0};
    std::atomic<int32_t> timeout_reload {0};
    std::atomic<int32_t> last_length {0};
    std::atomic<int32_t> next_address {0}; // next block to send; the progress
    uint8_t transmit[256] = {};
    uint8_t receive[256] = {};
    // The bootloader's replies are read as a stream, byte by byte. Each
    // greeting that reached it is answered 'C', 'K', all before the first
    // block's 'K': while that block waits, a 'C' starts a late greeting
    // reply as long as fewer replies than greetings were seen.
    int32_t greetings_sent = 0;
    int32_t greeting_replies = 0;
    bool greeting_half = false; // a reply's 'C' was read, its 'K' is to come

    std::thread thread;
    Clock::time_point sent_at {};
    Clock::duration predicted {};
    // When the frame in flight was last written (steady clock, ns), for the
    // owner's steps; and the ending, for an owner waiting for it.
    std::atomic<int64_t> written_ns {0};
    std::mutex end_lock;
    std::condition_variable ended;
    std::atomic<bool> waiter_woken {false};

    State(std::unique_ptr<Device> opened, const Flash_image& copy)
        : device(std::move(opened)), image(copy) { }

    void Kick();
    void Finish(Transfer_phase ending);
    void Stop(bool interrupted = false);
    void Write_transmit(int32_t length);
    void Recover(FT_STATUS status);
    void Pause();
    bool Wait_for_reply(uint32_t& available);
    bool Judge_byte(uint8_t byte, bool before_write);
    void Judge_reply(uint32_t got);
    void Accept_block();
    void Send_frame(int32_t length);
    void Repeat_frame();
    void Send_block();
    void Work();
};

// A tick ran the countdown out, or a stop was asked.
void Transfer::State::Kick() { Device_wake(*device); }

// Ends the transfer: lines cleared, device closed, then the ending shown, so
// that whoever sees it finds the device already closed. Nothing is done when
// a stop from outside got there first.
void Transfer::State::Finish(Transfer_phase ending)
{
    Transfer_phase now = phase.load();
    do {
        if (!Running(now)) return;
    } while (!phase.compare_exchange_weak(now, Transfer_phase::ending));
    Set_lines(*device, false);
    Device_close(*device);
    {
        std::lock_guard<std::mutex> hold(end_lock);
        phase = ending;
    }
    ended.notify_all();
}

// From outside: a running transfer is stopped, without an ending unless
// `interrupted` asks for that one.
void Transfer::State::Stop(bool interrupted)
{
    Transfer_phase now = phase.load();
    bool stopped = false;
    while (Running(now) && !(stopped = phase.compare_exchange_weak(now, Transfer_phase::ending))) { }
    if (stopped) Kick();
    if (thread.joinable()) thread.join();
    if (!stopped) return;
    Set_lines(*device, false);
    Device_close(*device);
    if (!interrupted) return;
    {
        std::lock_guard<std::mutex> hold(end_lock);
        phase = Transfer_phase::interrupted;
    }
    ended.notify_all();
}

// Only a status that says the device is gone is acted on.
void Transfer::State::Write_transmit(int32_t length)
{
    uint32_t written = 0;
    const FT_STATUS status = Device_write(*device, transmit, static_cast<uint32_t>(length), &written);
    sent_at = Clock::now();
    written_ns = sent_at.time_since_epoch().count(); // before the countdown is reloaded
    if (Device_gone(status)) Finish(Transfer_phase::disconnected);
}

// After a call failed: an invalid handle is the line switch's reopen under
// the worker, so the device is opened again; it is gone if that fails too.
void Transfer::State::Recover(FT_STATUS status)
{
    if (status == FT_INVALID_HANDLE) status = Device_reopen(*device);
    if (Device_gone(status)) Finish(Transfer_phase::disconnected);
}

void Transfer::State::Pause()
{
    if (Device_notifies(*device)) {
        Device_wait(*device, Clock::now() + Longest_event_sleep, Longest_event_sleep);
        return;
    }
    const auto waited = Clock::now() - sent_at;
    const auto early = predicted - predicted / 8 - 100us;
    Clock::duration pause;
    if (waited < early)
        pause = std::min<Clock::duration>(early - waited, Longest_sleep);
    else if (waited < 2 * predicted + Longest_sleep)
        pause = Fine_poll;
    else
        pause = Slow_poll;
    Device_wait(*device, Clock::now() + pause, pause);
}

// Waits until the expected number of reply bytes has arrived, repeating the
// frame in flight when its countdown runs out. False when the transfer ended
// meanwhile.
bool Transfer::State::Wait_for_reply(uint32_t& available)
{
    for (;;) {
        available = 0;
        const FT_STATUS status = Device_queue_status(*device, &available);
        if (status != FT_OK) {
            available = 0; // no stale count judged as a reply
            Recover(status);
        }
        // Checked after a reopen too, so a device that keeps failing still runs out of repeats.
        // A repeat whose overdue ticks already ran its countdown out goes out at once too.
        while (countdown.load() == 0 && Running(phase.load())) Repeat_frame();
        if (!Running(phase.load())) return false;
        if (available >= expected_reply.load()) {
            predicted = std::min<Clock::duration>(Clock::now() - sent_at, Longest_prediction);
            return true;
        }
        Pause();
    }
}

// Judges one reply byte; true when it made the worker write a frame (the
// next block, or a repeat). `before_write`: the byte was read before the
// frame in flight was written, so it cannot be that frame's reply; it can
// only be part of a late greeting reply, and is otherwise dropped.
bool Transfer::State::Judge_byte(uint8_t byte, bool before_write)
{
    const bool greeting = phase.load() == Transfer_phase::greeting;
    if (greeting_half) {
        greeting_half = false;
        if (byte == Greeting_reply[1]) {
            ++greeting_replies;
            if (!greeting) return false;
            Transfer_phase was = Transfer_phase::greeting;
            if (!phase.compare_exchange_strong(was, Transfer_phase::blocks)) return false; // stopped
            Send_block(); // the greeting's reply leads straight to the first block
            return true;
        }
        if (greeting) { // 'C' and anything but 'K': a wrong reply
            if (before_write) return false;
            Repeat_frame();
            return true;
        }
        // Not a greeting reply after all: the byte is judged on its own.
    }
    const bool first_block_waits = !greeting && next_address.load() == Block_size;
    if (byte == Greeting_reply[0] && (greeting || (first_block_waits && greeting_replies < greetings_sent))) {
        greeting_half = true;
        return false;
    }
    if (before_write) return false;
    if (!greeting && byte == Block_reply) {
        Accept_block();
        return true;
    }
    Repeat_frame();
    return true;
}

// Judges the bytes just read in order. Once a byte made the worker write,
// the rest of the read came before that write.
void Transfer::State::Judge_reply(uint32_t got)
{
    bool before_write = false;
    for (uint32_t i = 0; i < got && Running(phase.load()); ++i)
        before_write = Judge_byte(receive[i], before_write) || before_write;
}

// The block in flight was acknowledged by its own 'K': the next block, or
// the end once its bytes can have crossed the wire.
void Transfer::State::Accept_block()
{
    if (next_address.load() <= End_address) return Send_block();
    std::this_thread::sleep_until(sent_at + Wire_time(last_length.load()));
    Finish(Transfer_phase::done);
}

void Transfer::State::Send_frame(int32_t length)
{
    Write_transmit(length);
    retries_left = retry_reload.load();
    last_length = length;
    overdue = 0;
    countdown = timeout_reload.load();
}

void Transfer::State::Repeat_frame()
{
    const int32_t left = retries_left.load();
    if (left <= 0) return Finish(Transfer_phase::no_answer);
    retries_left = left - 1;
    if (phase.load() == Transfer_phase::greeting) ++greetings_sent;
    Write_transmit(last_length.load());
    const int32_t reload = timeout_reload.load();
    const int32_t taken = std::min(overdue.load(), reload);
    overdue.fetch_sub(taken);
    countdown = reload - taken;
}

void Transfer::State::Send_block()
{
    const int32_t address = next_address.load();
    const int32_t count = std::min(End_address - address + 1, Block_size);
    uint8_t* frame = transmit;
    frame[0] = 0x00;
    frame[1] = static_cast<uint8_t>((address >> 8) & 0xFF);
    frame[2] = static_cast<uint8_t>(address & 0xFF);
    frame[3] = static_cast<uint8_t>(count);
    std::memcpy(frame + 4, image.data() + address, static_cast<size_t>(count));
    uint8_t sum = 0;
    for (int32_t i = 0; i < count + 4; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
    frame[count + 4] = static_cast<uint8_t>(0 - sum);
    expected_reply = 1;
    timeout_reload = Block_ticks;
    retry_reload = Block_retries;
    Send_frame(count + 5);
    next_address = address + count; // a block counts once it is written
}

void Transfer::State::Work()
{
    while (Running(phase.load())) {
        uint32_t available = 0;
        if (!Wait_for_reply(available)) return;
        const uint32_t wanted = std::min<uint32_t>(available, sizeof receive);
        uint32_t got = 0;
        const FT_STATUS status = Device_read_waiting(*device, receive, wanted, &got);
        if (status != FT_OK) Recover(status);
        if (status != FT_OK || got == 0) continue; // nothing received
        Judge_reply(std::min(got, wanted));
    }
}

void Insert_bootloader_jump(Flash_image& image)
{
    std::memcpy(image.data(), Bootloader_jump, sizeof Bootloader_jump);
}

Transfer::Transfer(std::unique_ptr<Device> device, const Flash_image& image)
    : state_(std::make_unique<State>(std::move(device), image))
{
    State& s = *state_;
    Device_purge(*s.device, FT_PURGE_RX | FT_PURGE_TX); // status not acted on
    // The greeting is written, and the retry count and countdown are loaded,
    // before the worker first polls.
    s.transmit[0] = Greeting;
    s.retry_reload = Greeting_retries;
    s.timeout_reload = Greeting_ticks;
    s.Send_frame(1);
    s.greetings_sent = 1;
    try {
        s.thread = std::thread([&s] { s.Work(); });
    } catch (const std::system_error&) {
        s.Finish(Transfer_phase::no_answer); // no worker: nothing would ever answer
    }
    Set_lines(*s.device, true); // result not acted on
}

Transfer::~Transfer() { state_->Stop(); }

void Transfer::Tick(int ticks)
{
    if (ticks <= 0) return;
    State& s = *state_;
    int32_t value = s.countdown.load();
    while (!s.countdown.compare_exchange_weak(value, std::max(0, value - ticks))) { }
    // Those past the countdown's end are overdue.
    if (const int32_t past = value > ticks ? 0 : ticks - value; past > 0) {
        const int32_t most = std::max(s.timeout_reload.load(), Coarse_step_ticks);
        int32_t late = s.overdue.load();
        while (!s.overdue.compare_exchange_weak(late, std::min(late + past, most))) { }
    }
    if (value > 0 && value <= ticks) s.Kick();
}

void Transfer::Tick_step(std::chrono::steady_clock::time_point step_began, int ticks)
{
    const Clock::time_point written {Clock::duration(state_->written_ns.load())};
    if (written > step_began)
        ticks = std::min<int64_t>(
            ticks, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written).count());
    Tick(ticks);
}

void Transfer::Wait_for_end(std::chrono::steady_clock::time_point until)
{
    State& s = *state_;
    std::unique_lock<std::mutex> hold(s.end_lock);
    s.ended.wait_for(hold, Timer_rounded(until - Clock::now()), [&] {
        const Transfer_phase phase = s.phase.load();
        return (!Running(phase) && phase != Transfer_phase::ending) || s.waiter_woken.load();
    });
    s.waiter_woken = false;
}

void Transfer::Wake_waiter()
{
    State& s = *state_;
    {
        std::lock_guard<std::mutex> hold(s.end_lock);
        s.waiter_woken = true;
    }
    s.ended.notify_all();
}

void Transfer::Interrupt() { state_->Stop(true); }

void Flash_cancel::Cancel()
{
    requested_ = true;
    std::lock_guard<std::mutex> hold(lock_);
    if (wake_) wake_();
}

void Flash_cancel::On_cancel(std::function<void()> wake)
{
    std::lock_guard<std::mutex> hold(lock_);
    wake_ = std::move(wake);
    if (wake_ && requested_.load()) wake_();
}

Transfer_progress Transfer::View() const
{
    const State& s = *state_;
    // The phase first: once it shows an ending, the address is final.
    const Transfer_phase phase = s.phase.load();
    return {phase, s.next_address.load(), s.retries_left.load(), s.countdown.load()};
}

int Elapsed_ticks::Take()
{
    const auto now = Clock::now();
    const auto passed = now - last_ + carry_;
    last_ = now;
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(passed);
    carry_ = passed - ticks;
    return static_cast<int>(std::min<int64_t>(ticks.count(), 1000000));
}

Transfer_driver::Ending Transfer_driver::Run(
    std::unique_ptr<Device> device, const Flash_image& image, Flash_cancel* cancel) const
{
    const Fine_timer fine_timer; // the ticker sleeps: 1 ms steps, not the system's default
    Transfer transfer(std::move(device), image);
    struct Watch {
        Flash_cancel* cancel;
        ~Watch()
        {
            if (cancel) cancel->On_cancel({});
        }
    } watch {cancel};
    if (cancel) cancel->On_cancel([&transfer] { transfer.Wake_waiter(); });
    auto next = Clock::now();
    Elapsed_ticks elapsed;
    for (;;) {
        // Counting real time, a step lasts until the frame in flight could run
        // out: its countdown goes down by no more than the time that passed.
        auto step = std::chrono::duration_cast<Clock::duration>(tick_period);
        if (!ticks_per_period)
            step = std::clamp<Clock::duration>(std::chrono::milliseconds(transfer.View().countdown), step,
                std::max<Clock::duration>(step, Longest_step));
        const auto began = Clock::now();
        next += step;
        transfer.Wait_for_end(next);
        if (cancel && cancel->Cancelled()) transfer.Interrupt();
        if (ticks_per_period)
            transfer.Tick(ticks_per_period(transfer.View()));
        else
            transfer.Tick_step(began, elapsed.Take());
        const Transfer_progress progress = transfer.View();
        if (progress.Ended())
            return {progress.phase == Transfer_phase::done, progress.next_address,
                progress.phase == Transfer_phase::disconnected, progress.phase == Transfer_phase::interrupted};
        if (on_step) on_step(progress.next_address);
        // After a long stall (a suspended process) the ticker does not rush to catch up.
        if (Clock::now() - next > 100ms) next = Clock::now();
    }
}

} // namespace ravik::loader
