#include "loader/transfer.h"

#include "device_access/device_access.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

uint8_t Flash_image[65536];
Transfer_state Transfer;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The driver offers no event for received bytes, so the worker polls the
// queue. It sleeps until shortly before the reply is due (learnt from the
// previous one), then polls finely; a tick that runs the countdown out wakes
// it at once.
constexpr auto Fine_poll = 20us;
constexpr auto Slow_poll = 500us;
constexpr auto Longest_sleep = 1ms;
constexpr auto Longest_prediction = 100ms;

struct Worker_control {
    std::mutex lock;
    std::condition_variable wake;
    bool kicked = false; // a tick ran the countdown out, or a stop was asked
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

void Kick(Worker_control& c)
{
    {
        std::lock_guard guard(c.lock);
        c.kicked = true;
    }
    c.wake.notify_one();
}

void Join(Worker_control& c)
{
    const bool interrupted = Transfer.running.exchange(false);
    if (interrupted) Kick(c);
    if (c.thread.joinable() && c.thread.get_id() != std::this_thread::get_id()) c.thread.join();
    if (interrupted) {
        Set_lines(Current_device(), false);
        Device_close();
    }
}

Worker_control::~Worker_control() { Join(*this); }

// Ends the transfer: lines cleared, device closed, then the flag raised, so
// that whoever sees the flag finds the device already closed. Nothing is done
// when a stop from outside got there first.
void Finish(std::atomic<bool>& flag)
{
    if (!Transfer.running.exchange(false)) return;
    Set_lines(Current_device(), false);
    Device_close();
    flag = true;
}

void Write_transmit(int32_t length)
{
    uint32_t written = 0;
    Device_write(Transfer.transmit, static_cast<uint32_t>(length), &written); // status not acted on
    Control().sent_at = Clock::now();
}

void Pause(Worker_control& c)
{
    const auto waited = Clock::now() - c.sent_at;
    const auto early = c.predicted - c.predicted / 8 - 100us;
    Clock::duration pause;
    if (waited < early)
        pause = std::min<Clock::duration>(early - waited, Longest_sleep);
    else if (waited < 2 * c.predicted + Longest_sleep)
        pause = Fine_poll;
    else
        pause = Slow_poll;
    std::unique_lock guard(c.lock);
    c.wake.wait_for(guard, pause, [&] { return c.kicked; });
    c.kicked = false;
}

// Step 1: waits until the expected reply is there. False when the transfer
// ended meanwhile.
bool Wait_for_reply(Worker_control& c, uint32_t& available)
{
    for (;;) {
        available = 0;
        const FT_STATUS status = Device_queue_status(&available);
        if (status == FT_INVALID_HANDLE) Device_reopen();
        if (status != FT_OK) available = 0; // no stale count judged as a reply
        // Checked after a reopen too, so a device that keeps failing still runs out of repeats.
        if (Transfer.countdown.load() == 0) Repeat_frame();
        if (!Transfer.running.load()) return false;
        if (available >= Transfer.expected_reply.load()) {
            c.predicted = std::min<Clock::duration>(Clock::now() - c.sent_at, Longest_prediction);
            return true;
        }
        Pause(c);
    }
}

// Steps 3 and 4 on the bytes just read.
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

} // namespace

void Send_frame(int32_t length)
{
    Write_transmit(length);
    Transfer.retries_left = Transfer.retry_reload.load();
    Transfer.last_length = length;
    Transfer.countdown = Transfer.timeout_reload.load();
}

void Repeat_frame()
{
    const int32_t left = Transfer.retries_left.load();
    if (left <= 0) return Finish(Transfer.no_answer);
    Transfer.retries_left = left - 1;
    Write_transmit(Transfer.last_length.load());
    Transfer.countdown = Transfer.timeout_reload.load();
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
    std::memcpy(frame + 4, Flash_image + address, static_cast<size_t>(count));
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
        const FT_STATUS status = Device_read_waiting(Transfer.receive, wanted, &got);
        if (status == FT_INVALID_HANDLE) Device_reopen();
        if (status != FT_OK || got == 0) continue; // nothing received
        got = std::min(got, wanted);
        std::memset(Transfer.receive + got, 0, sizeof Transfer.receive - got);
        Judge_reply();
    }
}

void Start_transfer()
{
    Worker_control& c = Control();
    if (Transfer.running.load()) return;
    if (c.thread.joinable()) c.thread.join();
    c.predicted = {};
    {
        std::lock_guard guard(c.lock);
        c.kicked = false;
    }
    Transfer.expected_reply = 2;
    Transfer.state = 1;
    Transfer.next_address = 0;
    Transfer.running = true;
    Device_purge(FT_PURGE_RX | FT_PURGE_TX); // status not acted on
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

void Transfer_tick()
{
    int32_t value = Transfer.countdown.load();
    while (value > 0 && !Transfer.countdown.compare_exchange_weak(value, value - 1)) { }
    if (value == 1) Kick(Control());
}

void Transfer_join() { Join(Control()); }
