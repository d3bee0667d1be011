#include "loader/transfer.h"

#include "device_access/device_access.h"
#include "device_access/timed_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Shared between the caller's thread and the worker; the buffers and the
// image belong to the worker once it runs.
struct Transfer_state {
    std::atomic<bool> running {false};
    std::atomic<bool> done {false};           // set at the end; the caller clears it
    std::atomic<bool> no_answer {false};      // set when the device gave up answering; the caller clears it
    std::atomic<bool> disconnected {false};   // with no_answer: a driver call said the device is gone
    std::atomic<int32_t> state {0};           // 1 waiting for 'C','K'; 2 waiting for 'K'
    std::atomic<uint32_t> expected_reply {0}; // bytes to wait for
    std::atomic<int32_t> retry_reload {0};
    std::atomic<int32_t> retries_left {0};
    std::atomic<int32_t> countdown {0}; // ticks before the frame in flight is repeated
    // Ticks that passed after the countdown ran out (a coarse timer's step
    // is several ticks), taken off the next repeat's countdown, so that
    // repeats keep their pace; at most one countdown's worth.
    std::atomic<int32_t> overdue {0};
    std::atomic<int32_t> timeout_reload {0};
    std::atomic<int32_t> last_length {0};
    std::atomic<int32_t> next_address {0}; // next block to send; the progress
    uint8_t transmit[256] = {};
    uint8_t receive[256] = {};
    Flash_image image; // what is sent; copied in by Start_transfer
};
Transfer_state Transfer;

// The protocol's steps, run by Start_transfer and the worker.
void Send_frame(int32_t length);
void Repeat_frame();
void Send_block();
void Transfer_worker();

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

struct Worker_control {
    std::thread thread;
    // Worker-only (Start_transfer writes them before the worker starts).
    Clock::time_point sent_at {};
    Clock::duration predicted {};

    ~Worker_control(); // a transfer still running at exit is stopped and joined
};

Worker_control& Control()
{
    // Made at the first transfer: destroyed before the device module it uses.
    static Worker_control control;
    return control;
}

// A tick ran the countdown out, or a stop was asked.
void Kick() { Device_wake(Transfer_device()); }

void Join(Worker_control& c)
{
    const bool interrupted = Transfer.running.exchange(false);
    if (interrupted) Kick();
    if (c.thread.joinable() && c.thread.get_id() != std::this_thread::get_id()) c.thread.join();
    if (interrupted) {
        Set_lines(Transfer_device(), false);
        Device_close(Transfer_device());
    }
}

Worker_control::~Worker_control() { Join(*this); }

// Ends the transfer: lines cleared, device closed, then the flag raised, so
// that whoever sees the flag finds the device already closed. Nothing is done
// when a stop from outside got there first.
void Finish(std::atomic<bool>& flag)
{
    if (!Transfer.running.exchange(false)) return;
    Set_lines(Transfer_device(), false);
    Device_close(Transfer_device());
    flag = true;
}

// The device is gone (unplugged, port hung up): the transfer ends at once, without an answer.
void Finish_gone()
{
    if (!Transfer.running.load()) return;
    Transfer.disconnected = true;
    Finish(Transfer.no_answer);
}

// Only a status that says the device is gone is acted on.
void Write_transmit(int32_t length)
{
    uint32_t written = 0;
    const FT_STATUS status =
        Device_write(Transfer_device(), Transfer.transmit, static_cast<uint32_t>(length), &written);
    Control().sent_at = Clock::now();
    if (Device_gone(status)) Finish_gone();
}

// After a call failed: an invalid handle is the line switch's reopen under
// the worker, so the device is opened again; it is gone if that fails too.
void Recover(FT_STATUS status)
{
    if (status == FT_INVALID_HANDLE) status = Device_reopen(Transfer_device());
    if (Device_gone(status)) Finish_gone();
}

void Pause(Worker_control& c)
{
    if (Device_notifies(Transfer_device())) {
        Device_wait(Transfer_device(), Clock::now() + Longest_event_sleep, Longest_event_sleep);
        return;
    }
    const auto waited = Clock::now() - c.sent_at;
    const auto early = c.predicted - c.predicted / 8 - 100us;
    Clock::duration pause;
    if (waited < early)
        pause = std::min<Clock::duration>(early - waited, Longest_sleep);
    else if (waited < 2 * c.predicted + Longest_sleep)
        pause = Fine_poll;
    else
        pause = Slow_poll;
    Device_wait(Transfer_device(), Clock::now() + pause, pause);
}

// Waits until the expected number of reply bytes has arrived, repeating the
// frame in flight when its countdown runs out. False when the transfer ended
// meanwhile.
bool Wait_for_reply(Worker_control& c, uint32_t& available)
{
    for (;;) {
        available = 0;
        const FT_STATUS status = Device_queue_status(Transfer_device(), &available);
        if (status != FT_OK) {
            available = 0; // no stale count judged as a reply
            Recover(status);
        }
        // Checked after a reopen too, so a device that keeps failing still runs out of repeats.
        // A repeat whose overdue ticks already ran its countdown out goes out at once too.
        while (Transfer.countdown.load() == 0 && Transfer.running.load()) Repeat_frame();
        if (!Transfer.running.load()) return false;
        if (available >= Transfer.expected_reply.load()) {
            c.predicted = std::min<Clock::duration>(Clock::now() - c.sent_at, Longest_prediction);
            return true;
        }
        Pause(c);
    }
}

// Judges the bytes just read: the greeting's 'C', 'K' moves on to the blocks
// at once, a block's 'K' sends the next block or ends the transfer, anything
// else repeats the frame in flight.
void Judge_reply()
{
    const uint8_t* reply = Transfer.receive;
    if (Transfer.state.load() == 1) {
        if (reply[0] != Greeting_reply[0] || reply[1] != Greeting_reply[1]) return Repeat_frame();
        Transfer.receive[0] = Block_reply; // the greeting's reply leads straight to the first block
        Transfer.state = 2;
    }
    if (reply[0] != Block_reply) return Repeat_frame();
    if (Transfer.next_address.load() > End_address) return Finish(Transfer.done);
    Send_block();
}

void Send_frame(int32_t length)
{
    Write_transmit(length);
    Transfer.retries_left = Transfer.retry_reload.load();
    Transfer.last_length = length;
    Transfer.overdue = 0;
    Transfer.countdown = Transfer.timeout_reload.load();
}

void Repeat_frame()
{
    const int32_t left = Transfer.retries_left.load();
    if (left <= 0) return Finish(Transfer.no_answer);
    Transfer.retries_left = left - 1;
    Write_transmit(Transfer.last_length.load());
    const int32_t reload = Transfer.timeout_reload.load();
    Transfer.countdown = std::max(0, reload - std::min(Transfer.overdue.exchange(0), reload));
}

void Send_block()
{
    const int32_t address = Transfer.next_address.load();
    const int32_t count = std::min(End_address - address + 1, Block_size);
    uint8_t* frame = Transfer.transmit;
    frame[0] = 0x00;
    frame[1] = static_cast<uint8_t>((address >> 8) & 0xFF);
    frame[2] = static_cast<uint8_t>(address & 0xFF);
    frame[3] = static_cast<uint8_t>(count);
    std::memcpy(frame + 4, Transfer.image.data() + address, static_cast<size_t>(count));
    uint8_t sum = 0;
    for (int32_t i = 0; i < count + 4; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
    frame[count + 4] = static_cast<uint8_t>(0 - sum);
    Transfer.expected_reply = 1;
    Transfer.timeout_reload = Block_ticks;
    Transfer.retry_reload = Block_retries;
    Send_frame(count + 5);
    Transfer.next_address = address + count; // a block counts once it is written
}

void Transfer_worker()
{
    Worker_control& c = Control();
    while (Transfer.running.load()) {
        uint32_t available = 0;
        if (!Wait_for_reply(c, available)) return;
        const uint32_t wanted = std::min<uint32_t>(available, sizeof Transfer.receive);
        uint32_t got = 0;
        const FT_STATUS status = Device_read_waiting(Transfer_device(), Transfer.receive, wanted, &got);
        if (status != FT_OK) Recover(status);
        if (status != FT_OK || got == 0) continue; // nothing received
        got = std::min(got, wanted);
        std::memset(Transfer.receive + got, 0, sizeof Transfer.receive - got);
        Judge_reply();
    }
}

} // namespace

Device& Transfer_device()
{
    // Never destroyed: a transfer stopped at exit still clears its lines and closes it.
    static Device& device = *new Device;
    return device;
}

void Insert_bootloader_jump(Flash_image& image)
{
    std::memcpy(image.data(), Bootloader_jump, sizeof Bootloader_jump);
}

Transfer_progress Transfer_view()
{
    Transfer_phase phase = Transfer_phase::idle;
    if (Transfer.running.load())
        phase = Transfer.state.load() == 1 ? Transfer_phase::greeting : Transfer_phase::blocks;
    else if (Transfer.no_answer.load())
        phase = Transfer_phase::no_answer;
    else if (Transfer.done.load())
        phase = Transfer_phase::done;
    return {phase, Transfer.next_address.load(), Transfer.retries_left.load(), Transfer.countdown.load()};
}

void Start_transfer(const Flash_image& image)
{
    Worker_control& c = Control();
    if (Transfer.running.load()) return;
    if (c.thread.joinable()) c.thread.join();
    Transfer.image = image;
    c.predicted = {};
    Transfer.disconnected = false;
    Transfer.expected_reply = 2;
    Transfer.state = 1;
    Transfer.next_address = 0;
    Transfer.running = true;
    Device_purge(Transfer_device(), FT_PURGE_RX | FT_PURGE_TX); // status not acted on
    Transfer.transmit[0] = Greeting;
    Transfer.retry_reload = Greeting_retries;
    Transfer.timeout_reload = Greeting_ticks;
    Send_frame(1);
    try {
        c.thread = std::thread(Transfer_worker);
    } catch (const std::system_error&) {
        Finish(Transfer.no_answer); // no worker: nothing would ever answer
    }
}

// `ticks` off the countdown; those past its end are overdue.
static void Count_ticks(int32_t ticks)
{
    if (ticks <= 0) return;
    int32_t value = Transfer.countdown.load();
    while (!Transfer.countdown.compare_exchange_weak(value, std::max(0, value - ticks))) { }
    const int32_t past = value > ticks ? 0 : ticks - value;
    if (past > 0) Transfer.overdue = std::min(Transfer.overdue.load() + past, Transfer.timeout_reload.load());
    if (value > 0 && value <= ticks) Kick();
}

void Transfer_tick() { Count_ticks(1); }

void Begin_transfer(const Flash_image& image)
{
    Start_transfer(image);
    Set_lines(Transfer_device(), true); // result not acted on
}

bool Take_no_answer() { return Transfer.no_answer.exchange(false); }

bool Take_done() { return Transfer.done.exchange(false); }

Transfer_step_result Transfer_step(int ticks)
{
    Count_ticks(ticks);
    Transfer_step_result step {Transfer.next_address.load(), false, false, false};
    step.no_answer = Take_no_answer();
    step.disconnected = step.no_answer && Transfer.disconnected.load(); // set before the flag it goes with
    step.done = Take_done();
    return step;
}

void Transfer_join() { Join(Control()); }

int Elapsed_ticks::Take()
{
    const auto now = Clock::now();
    const auto passed = now - last_ + carry_;
    last_ = now;
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(passed);
    carry_ = passed - ticks;
    return static_cast<int>(std::min<int64_t>(ticks.count(), 1000000));
}

Transfer_driver::Ending Transfer_driver::Run(const Flash_image& image) const
{
    const Fine_timer fine_timer; // the ticker sleeps: 1 ms steps, not the system's default
    Begin_transfer(image);
    auto next = Clock::now();
    Elapsed_ticks elapsed;
    for (;;) {
        next += tick_period;
        Timed_sleep(next - Clock::now());
        const Transfer_step_result step =
            Transfer_step(ticks_per_period ? ticks_per_period() : elapsed.Take());
        if (step.no_answer || step.done) {
            Transfer_join();
            return {step.done, step.next_address, step.disconnected};
        }
        if (on_step) on_step(step.next_address);
        // After a long stall (a suspended process) the ticker does not rush to catch up.
        if (Clock::now() - next > 100ms) next = Clock::now();
    }
}
